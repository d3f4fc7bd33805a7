# tavrin_add_test_executable(<target> AREA <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#                            [ENVIRONMENT ...] [SANITIZE address|thread ...])
# Builds a GoogleTest binary and registers each of its tests with CTest as "<area>.<Suite>.<Test>",
# so that suites can be picked with `ctest -R '^area\.'`. In the sanitizer builds a suite runs instead as
# TAVRIN_SANITIZER_SHARDS gtest shards, "<area>.<target>.shard<N>", each one process (the test's own
# timeout, times ten). LABELS mark tests that need Xvfb ("xvfb") or take long ("slow"); they are joined
# into one label such as "engine,slow". SANITIZE names the sanitizer builds this suite must also pass:
# scripts/test.sh builds only those suites there (targets tavrin_sanitize_address /
# tavrin_sanitize_thread) and runs them.
# Parameterised tests are named by their name generator (or index), never by the printed value, which
# can hold raw bytes that change from build to build.
include(GoogleTest)
find_package(GTest REQUIRED)

# Two, not more: under ASan each process's start and the leak check at its end are dear, and four shards a
# suite took a third more processor time than two for the same tests.
set(TAVRIN_SANITIZER_SHARDS 2 CACHE STRING
  "In a sanitizer build, the gtest shards each suite runs in (0: one process a test, as in the normal build)")

foreach(kind address thread)
  if(NOT TARGET tavrin_sanitize_${kind})
    add_custom_target(tavrin_sanitize_${kind})
  endif()
endforeach()

# CMake hands clang its precompiled header through -Xclang, where ccache keeps the path absolute, and clang
# writes the checkout's paths into the header: a second clone would miss on every test file. The driver's own
# -include finds the .pch beside the header under a path ccache makes relative, and a checksum of what the
# header was made from (cmake/pch_checksum.py), written beside it, stands in for its bytes. Without time
# stamps in it, a header ccache gives back is not refused for its sources' newer times.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
  list(PREPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)
endif()
function(tavrin_pch_checksum target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
    # After the link: the executable is built from a file that uses the header, so a new header relinks it.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/pch_checksum.py ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
        ${dir}/cmake_pch.hxx.cxx ${dir}/cmake_pch.hxx.pch
      VERBATIM)
  endif()
endfunction()

# One precompiled header of GoogleTest, GoogleMock and the standard library, made once and reused by every
# test executable (they share its flags: executables, position-independent, the same warnings).
add_executable(tavrin_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/PchMain.cpp)
# -pthread everywhere: GTK's flags bring it to some tests, and a header made without it would not serve them.
target_compile_options(tavrin_test_pch PRIVATE ${TAVRIN_WARNINGS} -pthread ${TAVRIN_TEST_OPT})
target_link_libraries(tavrin_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
set(TAVRIN_TEST_HEADERS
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
target_precompile_headers(tavrin_test_pch PRIVATE ${TAVRIN_TEST_HEADERS})
tavrin_pch_checksum(tavrin_test_pch)

# Under UBSan, a second header for the tests whose code meets libnode and so leaves the vptr check out.
if(TAVRIN_UBSAN)
  add_executable(tavrin_test_pch_novptr EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/PchMain.cpp)
  target_compile_options(tavrin_test_pch_novptr PRIVATE ${TAVRIN_WARNINGS} -pthread ${TAVRIN_TEST_OPT}
    -fno-sanitize=vptr)
  target_link_libraries(tavrin_test_pch_novptr PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(tavrin_test_pch_novptr PRIVATE ${TAVRIN_TEST_HEADERS})
  tavrin_pch_checksum(tavrin_test_pch_novptr)
endif()

# Whether a target's own or inherited compile options leave the vptr check out.
function(tavrin_leaves_vptr_out target out)
  set(seen)
  set(pending ${target})
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    set(options)
    if(current STREQUAL target)
      get_target_property(options ${current} COMPILE_OPTIONS)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    get_target_property(interface ${current} INTERFACE_COMPILE_OPTIONS)
    if("-fno-sanitize=vptr" IN_LIST options OR "-fno-sanitize=vptr" IN_LIST interface)
      set(found TRUE)
    endif()
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target is declared: gives each UBSan test the header made with its vptr setting.
function(tavrin_test_headers)
  get_property(targets GLOBAL PROPERTY TAVRIN_UBSAN_TESTS)
  foreach(target IN LISTS targets)
    tavrin_leaves_vptr_out(${target} novptr)
    if(novptr)
      target_precompile_headers(${target} REUSE_FROM tavrin_test_pch_novptr)
    else()
      target_precompile_headers(${target} REUSE_FROM tavrin_test_pch)
    endif()
  endforeach()
endfunction()

# tavrin_test_paths(<target> NAME=<path> ...): defines each NAME as <path> (generator expressions allowed) seen
# from the folder of <target>'s executable, for testPath() in tests/support/TestPaths.h. A path compiled in
# whole would differ from clone to clone and cost every other clone its ccache hits on the files that name it.
function(tavrin_test_paths target)
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 path)
    target_compile_definitions(${target} PRIVATE
      "${name}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endforeach()
endfunction()

function(tavrin_add_test_executable target)
  # AREAS_FROM_SUITES: the suites name their own areas ("osc.bounds"), so the tests take no prefix; AREA is
  # then only a label.
  cmake_parse_arguments(T "AREAS_FROM_SUITES" "AREA;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT;SANITIZE"
    ${ARGN})
  if(NOT T_AREA)
    message(FATAL_ERROR "tavrin_add_test_executable(${target}) needs AREA")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Left out: declared (callers go on configuring it) but neither built by default nor registered.
  set(left_out FALSE)
  if(TAVRIN_LEAVE_ASAN_SUITES AND NOT TAVRIN_SANITIZE AND "address" IN_LIST T_SANITIZE)
    set(left_out TRUE)
    add_executable(${target} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${target} ${T_SOURCES})
  endif()
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS} -pthread)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A target with C sources (the header's C conformance checks) would need a C header as well: it goes without.
  # Under UBSan the header must agree with the target on the vptr check, which GCC puts into inline code as it
  # parses it: the choice waits for tavrin_test_headers(), once every target has its options.
  list(FILTER T_SOURCES INCLUDE REGEX "\\.c$")
  if(NOT T_SOURCES AND NOT TAVRIN_UBSAN)
    target_precompile_headers(${target} REUSE_FROM tavrin_test_pch)
  elseif(NOT T_SOURCES)
    set_property(GLOBAL APPEND PROPERTY TAVRIN_UBSAN_TESTS ${target})
  endif()
  if(left_out)
    return()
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
  # On a fresh tree ctest has no record of how long each test took and starts them in the order they were
  # added. Tests that take one lock run one after another, and together they take longer than a quarter of
  # the whole run on two cores, so they start first; long tests (label slow) follow, so that none is left
  # for the end.
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK} COST 1000)
  elseif("slow" IN_LIST T_LABELS)
    list(APPEND props COST 100)
  endif()
  set(lsan)
  if(TAVRIN_SANITIZE STREQUAL "address")
    set(lsan "LSAN_OPTIONS=string_append::suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp")
    list(APPEND props ENVIRONMENT_MODIFICATION "${lsan}")
  endif()
  if(TAVRIN_SANITIZE AND TAVRIN_SANITIZER_SHARDS GREATER 0)
    # A sanitized process costs far more to start and to end (shadow memory, the leak check at exit) than
    # most tests take: run the suite in a few gtest shards, each one process, instead of a process a test.
    math(EXPR last "${TAVRIN_SANITIZER_SHARDS} - 1")
    math(EXPR timeout "${T_TIMEOUT} * 10")
    foreach(shard RANGE ${last})
      set(name ${T_AREA}.${target}.shard${shard})
      add_test(NAME ${name} COMMAND $<TARGET_FILE:${target}>)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
      set_property(TEST ${name} PROPERTY ENVIRONMENT
        GTEST_TOTAL_SHARDS=${TAVRIN_SANITIZER_SHARDS} GTEST_SHARD_INDEX=${shard} ${T_ENVIRONMENT})
      if(lsan)
        set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION "${lsan}")
      endif()
    endforeach()
    return()
  endif()
  set(prefix "${T_AREA}.")
  if(T_AREAS_FROM_SUITES)
    set(prefix "")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tavrin_add_bounds_suite(<target> AREA <area> SOURCES ... [LIBS ...]): a suite that grows the entries of the
# bindings' tables through a player running tests/support/bounds/bounds-program.js (see
# tests/support/PlayerBounds.h); labelled `bounds`, and checked in the ASan+UBSan tree too.
function(tavrin_add_bounds_suite target)
  cmake_parse_arguments(B "" "AREA" "SOURCES;LIBS" ${ARGN})
  tavrin_add_test_executable(${target} AREA ${B_AREA} LABELS bounds
    SOURCES ${B_SOURCES} ${PROJECT_SOURCE_DIR}/tests/gpu/GpuSanitizerOptions.cpp
    LIBS tavrin::player tavrin_player_program ${B_LIBS}
    ENVIRONMENT EGL_PLATFORM=surfaceless
    SANITIZE address
    TIMEOUT 600)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/player-core)
  tavrin_embed_script(${target} NAME boundsProgram SOURCE ${PROJECT_SOURCE_DIR}/tests/support/bounds/bounds-program.js
    URL bounds-program.js)
endfunction()
