# Clang links its TSan runtime statically, and clang 14's C++ part of it defines operator new and delete
# strongly (ASan's are weak), so a test that replaces them, as the allocation-counting ones do, cannot link.
# Links take the runtime from a copy whose C++ part has them weak: a program's own replacement wins, as the
# standard has it, and every other program gets the runtime's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE resource OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(runtime ${resource}/lib/linux)
set(copy ${CMAKE_BINARY_DIR}/clang-resource)
set(arch ${CMAKE_SYSTEM_PROCESSOR})
file(MAKE_DIRECTORY ${copy}/lib/linux)
file(COPY ${runtime}/libclang_rt.tsan-${arch}.a ${runtime}/libclang_rt.tsan-${arch}.a.syms
  ${runtime}/libclang_rt.tsan_cxx-${arch}.a.syms DESTINATION ${copy}/lib/linux)
execute_process(COMMAND ${CMAKE_OBJCOPY} --wildcard --weaken-symbol=_Zn[wa]* --weaken-symbol=_Zd[la]*
  ${runtime}/libclang_rt.tsan_cxx-${arch}.a ${copy}/lib/linux/libclang_rt.tsan_cxx-${arch}.a
  COMMAND_ERROR_IS_FATAL ANY)
add_link_options(-resource-dir=${copy})
