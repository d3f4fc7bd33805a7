# tavrin_add_test_executable(<target> AREA <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                            [ENVIRONMENT ...] [SANITIZE address|thread ...])
# Builds a GoogleTest binary and registers each of its tests with CTest as "<area>.<Suite>.<Test>",
# so that suites can be picked with `ctest -R '^area\.'`. LABELS mark tests that need Xvfb ("xvfb")
# or take long ("slow"); they are joined into one label such as "engine,slow". SANITIZE names the sanitizer builds this suite must also pass: scripts/test.sh
# builds only those suites there (targets tavrin_sanitize_address / tavrin_sanitize_thread) and runs them.
# Parameterised tests are named by their name generator (or index), never by the printed value, which
# can hold raw bytes that change from build to build.
include(GoogleTest)
find_package(GTest REQUIRED)

foreach(kind address thread)
  if(NOT TARGET tavrin_sanitize_${kind})
    add_custom_target(tavrin_sanitize_${kind})
  endif()
endforeach()

# One precompiled header of GoogleTest, GoogleMock and the standard library, made once and reused by every
# test executable (they share its flags: executables, position-independent, the same warnings).
add_executable(tavrin_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/PchMain.cpp)
# -pthread everywhere: GTK's flags bring it to some tests, and a header made without it would not serve them.
target_compile_options(tavrin_test_pch PRIVATE ${TAVRIN_WARNINGS} -pthread)
target_link_libraries(tavrin_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
target_precompile_headers(tavrin_test_pch PRIVATE
  <gtest/gtest.h>
  <gmock/gmock.h>
  <algorithm>
  <atomic>
  <chrono>
  <cmath>
  <cstring>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <span>
  <string>
  <string_view>
  <thread>
  <unordered_map>
  <vector>)

function(tavrin_add_test_executable target)
  cmake_parse_arguments(T "" "AREA;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;SANITIZE" ${ARGN})
  if(NOT T_AREA)
    message(FATAL_ERROR "tavrin_add_test_executable(${target}) needs AREA")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS} -pthread)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A target with C sources (the header's C conformance checks) would need a C header as well: it goes without.
  # Under UBSan the header would carry the vptr checks that code meeting libnode must leave out, since GCC
  # instruments inline code as it parses it.
  list(FILTER T_SOURCES INCLUDE REGEX "\\.c$")
  if(NOT T_SOURCES AND NOT TAVRIN_UBSAN)
    target_precompile_headers(${target} REUSE_FROM tavrin_test_pch)
  endif()
  set(labels ${T_AREA} ${T_LABELS})
  foreach(kind IN LISTS T_SANITIZE)
    add_dependencies(tavrin_sanitize_${kind} ${target})
    list(APPEND labels sanitize-${kind})
  endforeach()
  # Test discovery flattens lists inside PROPERTIES, so the labels travel as one comma-joined label;
  # `ctest -L` takes a regular expression and still picks by any part of it.
  list(JOIN labels "," labels)
  set(props LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_AREA}."
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
