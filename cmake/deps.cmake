# The installed dependencies, built from their Debian sources (fetched by
# scripts/setup into .deps/src): zlib without its C-library layer (Z_SOLO, the
# caller supplies the work-area allocator) and LZO's minilzo, freestanding.
# varnu_add_deps(<c flags...>) defines the static libraries varnu_zlib and
# varnu_lzo for the current build.

set(VARNU_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "dependency sources (scripts/setup)")

function(varnu_add_deps)
  set(zdir ${VARNU_DEPS_DIR}/src/zlib)
  set(ldir ${VARNU_DEPS_DIR}/src/lzo2)
  if(NOT EXISTS ${zdir}/deflate.c OR NOT EXISTS ${ldir}/minilzo/minilzo.c)
    message(FATAL_ERROR "dependency sources missing in ${VARNU_DEPS_DIR}/src: run scripts/setup")
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE gccinc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(common ${ARGN} -ffreestanding -nostdinc "SHELL:-isystem ${CMAKE_SOURCE_DIR}/cmake/deps-include"
      "SHELL:-isystem ${gccinc}" -O2 -w -fno-sanitize=all)

  add_library(varnu_zlib STATIC
    ${zdir}/adler32.c ${zdir}/crc32.c ${zdir}/deflate.c ${zdir}/inffast.c
    ${zdir}/inflate.c ${zdir}/inftrees.c ${zdir}/trees.c ${zdir}/zutil.c)
  target_compile_options(varnu_zlib PRIVATE ${common})
  target_compile_definitions(varnu_zlib PUBLIC Z_SOLO)
  target_include_directories(varnu_zlib SYSTEM PUBLIC ${zdir})

  add_library(varnu_lzo STATIC ${ldir}/minilzo/minilzo.c)
  target_compile_options(varnu_lzo PRIVATE ${common})
  target_compile_definitions(varnu_lzo PUBLIC LZO_CFG_FREESTANDING=1)
  target_include_directories(varnu_lzo SYSTEM PUBLIC ${ldir}/minilzo ${ldir}/include/lzo)
endfunction()
