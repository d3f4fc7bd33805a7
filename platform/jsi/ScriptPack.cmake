# tavrin_embed_script(<target> NAME <symbol> SOURCE <file.js> [URL <source name>])
# Packs a JavaScript file at build time (source plus V8 code cache, see ScriptPack.h) and links it into
# <target>. The generated header "<symbol>.pack.h" declares `std::span<const uint8_t> tavrin::packed::<symbol>()`.
function(tavrin_embed_script target)
  cmake_parse_arguments(E "" "NAME;SOURCE;URL" "" ${ARGN})
  if(NOT E_NAME OR NOT E_SOURCE)
    message(FATAL_ERROR "tavrin_embed_script(${target}) needs NAME and SOURCE")
  endif()
  if(NOT E_URL)
    get_filename_component(E_URL "${E_SOURCE}" NAME)
  endif()
  get_filename_component(source "${E_SOURCE}" ABSOLUTE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/packed")
  set(pack "${dir}/${E_NAME}.tvpack")
  set(cpp "${dir}/${E_NAME}.pack.cpp")
  set(header "${dir}/${E_NAME}.pack.h")
  add_custom_command(
    OUTPUT "${pack}" "${cpp}" "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    # The packer is a build tool: a sanitizer build must not fail the build over its leaks.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
            $<TARGET_FILE:tavrin_script_pack> --out "${pack}" --cpp "${cpp}" --header "${header}"
            --name "${E_NAME}" --url "${E_URL}" "${source}"
    DEPENDS tavrin_script_pack "${source}"
    COMMENT "Packing ${E_SOURCE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${cpp}")
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
