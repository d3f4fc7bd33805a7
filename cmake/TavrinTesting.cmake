# tavrin_add_test_executable(<target> AREA <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# Builds a GoogleTest binary and registers each of its tests with CTest as "<area>.<Suite>.<Test>",
# so that suites can be picked with `ctest -R '^area\.'`. LABELS mark tests that need Xvfb ("xvfb")
# or take long ("slow").
include(GoogleTest)
find_package(GTest REQUIRED)

function(tavrin_add_test_executable target)
  cmake_parse_arguments(T "" "AREA;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_AREA)
    message(FATAL_ERROR "tavrin_add_test_executable(${target}) needs AREA")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS "${T_AREA};${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_AREA}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
