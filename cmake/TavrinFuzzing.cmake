# tavrin_add_fuzz_target(<name> AREA <area> SOURCES ... [LIBS ...])
# A fuzz target defines LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize); it lives in
# tests/<area>/fuzz/<name>.cpp with its seed corpus in tests/<area>/fuzz/<name>/.
# - In the fuzz tree (TAVRIN_SANITIZE=fuzz, clang; scripts/fuzz.sh) it links libFuzzer as fuzz_<name>.
# - In every other tree it links our replay driver and registers the CTest test "<area>.fuzz.<name>", which
#   runs each file of the seed corpus once: a regression check of seconds, also run under ASan+UBSan.
if(NOT TARGET tavrin_fuzz)
  add_custom_target(tavrin_fuzz)
endif()

function(tavrin_add_fuzz_target name)
  cmake_parse_arguments(F "" "AREA" "SOURCES;LIBS" ${ARGN})
  list(GET F_SOURCES 0 first)
  get_filename_component(folder ${first} DIRECTORY)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${name})
  if(NOT EXISTS ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus at ${corpus}")
  endif()
  set(target fuzz_${name})
  if(TAVRIN_SANITIZE STREQUAL "fuzz")
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tavrin_fuzz ${target})
  elseif(TAVRIN_LEAVE_ASAN_SUITES AND NOT TAVRIN_SANITIZE)
    # The replay runs in the ASan+UBSan tree only (see TAVRIN_LEAVE_ASAN_SUITES).
    add_executable(${target} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp ${F_SOURCES})
  else()
    # The driver first: its weak declaration of LLVMFuzzerInitialize comes before a target's definition in
    # their shared compilation batch, as the attribute must.
    add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp ${F_SOURCES})
    add_test(NAME ${F_AREA}.fuzz.${name} COMMAND ${target} ${corpus})
    # The settings a target always runs with (its NAME=VALUE lines in <name>.options, as scripts/fuzz.sh
    # reads them): a target that keeps one engine for the whole process turns the leak check off there.
    set(environment)
    if(EXISTS ${corpus}.options)
      file(STRINGS ${corpus}.options lines REGEX "^[A-Za-z_][A-Za-z0-9_]*=")
      list(APPEND environment ${lines})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corpus}.options)
    endif()
    set_tests_properties(${F_AREA}.fuzz.${name} PROPERTIES LABELS "${F_AREA},fuzz,sanitize-address" TIMEOUT 300
      ENVIRONMENT "${environment}")
    if(TARGET tavrin_sanitize_address)
      add_dependencies(tavrin_sanitize_address ${target})
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
endfunction()
