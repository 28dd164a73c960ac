# The target build: the kernel image `varnu` for the box, the test image
# `varnu-test` (the same objects plus the in-image test suites), the MIPS
# user test programs, and the simulator scenarios that run them.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VARNU_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Debian's assembler defaults to a workaround for another processor's LL/SC
# erratum (a SYNC before every LL, branched back to); this core needs none.
set(VARNU_TARGET_ARCH_FLAGS -EL -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
    -Wa,-mno-fix-loongson3-llsc)
set(VARNU_TARGET_CXX_FLAGS ${VARNU_TARGET_ARCH_FLAGS} ${VARNU_COMMON_CXX_FLAGS}
    "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -O2 -g -fno-omit-frame-pointer -mno-shared
    -fno-asynchronous-unwind-tables -fno-use-cxa-atexit)

include(cmake/deps.cmake)
varnu_add_deps(${VARNU_TARGET_ARCH_FLAGS})

varnu_collect_sources(portable target_only)

# The build user and host named in the version banner.
execute_process(COMMAND id -un OUTPUT_VARIABLE varnu_build_user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
cmake_host_system_information(RESULT varnu_build_host QUERY HOSTNAME)
if(NOT varnu_build_user)
  set(varnu_build_user varnu)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/init/version.cc PROPERTIES COMPILE_DEFINITIONS
  "VARNU_COMPILE_BY=\"${varnu_build_user}\";VARNU_COMPILE_HOST=\"${varnu_build_host}\"")

# The vDSO: a small shared object of user-mode code, linked on its own and
# carried page-aligned inside the image (arch/mips/vdso/vdso_image.S).
set(VDSO_SRC ${CMAKE_SOURCE_DIR}/arch/mips/vdso/user)
set(VDSO_SO ${CMAKE_BINARY_DIR}/vdso/varnu-vdso.so)
add_custom_command(OUTPUT ${VDSO_SO}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/vdso
  COMMAND ${CMAKE_CXX_COMPILER} -EL -march=mips32 -mabi=32 -msoft-float -Wa,-mno-fix-loongson3-llsc
          -c ${VDSO_SRC}/vdso.S -o ${CMAKE_BINARY_DIR}/vdso/vdso.o
  COMMAND ${CMAKE_CXX_COMPILER} -EL -march=mips32 -nostdlib -shared -Wl,-T,${VDSO_SRC}/vdso.lds
          -Wl,--version-script,${VDSO_SRC}/vdso.map -Wl,-soname,varnu-vdso.so.1 -Wl,--hash-style=sysv
          -Wl,--build-id=md5 -Wl,-Bsymbolic -Wl,-z,max-page-size=4096
          ${CMAKE_BINARY_DIR}/vdso/vdso.o -o ${VDSO_SO}
  DEPENDS ${VDSO_SRC}/vdso.S ${VDSO_SRC}/vdso.lds ${VDSO_SRC}/vdso.map
  COMMENT "vDSO image"
  VERBATIM)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/mips/vdso/vdso_image.S PROPERTIES
  COMPILE_DEFINITIONS "VARNU_VDSO_SO=\"${VDSO_SO}\"" OBJECT_DEPENDS ${VDSO_SO})

# All kernel objects, compiled once; both images link them.
add_library(varnu_objs OBJECT ${portable} ${target_only})
target_compile_options(varnu_objs PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VARNU_TARGET_CXX_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:${VARNU_TARGET_ARCH_FLAGS} -nostdinc "SHELL:-isystem ${VARNU_GCC_INCLUDE}" -D__ASSEMBLY__ -g>)
target_include_directories(varnu_objs PRIVATE
  ${CMAKE_SOURCE_DIR}/arch/mips/include ${CMAKE_SOURCE_DIR}/include)
target_include_directories(varnu_objs SYSTEM PRIVATE
  $<TARGET_PROPERTY:varnu_zlib,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:varnu_lzo,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(varnu_objs PRIVATE Z_SOLO LZO_CFG_FREESTANDING=1)

set(VARNU_LDS ${CMAKE_SOURCE_DIR}/arch/mips/kernel/varnu.lds)

find_program(PYTHON3_FOR_IMAGES NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(VARNU_KALLSYMS ${CMAKE_SOURCE_DIR}/tools/kallsyms.py)

function(varnu_image_link name)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX SUFFIX "")
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:ASM>:${VARNU_TARGET_ARCH_FLAGS} -nostdinc -D__ASSEMBLY__>)
  target_link_options(${name} PRIVATE ${VARNU_TARGET_ARCH_FLAGS} -nostdlib -static
    -Wl,-T,${VARNU_LDS} -Wl,--build-id=sha1 -Wl,-Map,${CMAKE_CURRENT_BINARY_DIR}/${name}.map
    -Wl,--no-undefined)
  target_link_libraries(${name} PRIVATE varnu_zlib varnu_lzo)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${VARNU_LDS})
endfunction()

# varnu_image(<name> <extra objects or libraries...>)
# The image carries its own symbol table, made from its own link: a first
# link with an empty table gives the symbols; the table moves the boot-only
# text behind it, so a second link with that table gives the final
# addresses, and the image is linked a third time with their table (the
# same size, so nothing moves again: the check after the link proves it).
function(varnu_image name)
  set(stage_table ${CMAKE_SOURCE_DIR}/tools/kallsyms_empty.S)
  foreach(stage 1 2)
    add_executable(${name}.ks${stage} $<TARGET_OBJECTS:varnu_objs> ${ARGN} ${stage_table})
    varnu_image_link(${name}.ks${stage})
    set(next ${CMAKE_CURRENT_BINARY_DIR}/${name}.ks${stage}.S)
    add_custom_command(OUTPUT ${next}
      COMMAND ${PYTHON3_FOR_IMAGES} ${VARNU_KALLSYMS} ${CMAKE_NM} $<TARGET_FILE:${name}.ks${stage}> ${next}
      DEPENDS ${name}.ks${stage} ${VARNU_KALLSYMS}
      COMMENT "Symbol table of ${name} (link ${stage})"
      VERBATIM)
    set(stage_table ${next})
  endforeach()
  add_executable(${name} $<TARGET_OBJECTS:varnu_objs> ${ARGN} ${stage_table})
  varnu_image_link(${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${PYTHON3_FOR_IMAGES} ${VARNU_KALLSYMS} --check ${CMAKE_NM} $<TARGET_FILE:${name}> ${stage_table}
    VERBATIM)
endfunction()

varnu_image(varnu)

# The test image: the in-image suites live next to the host tests as
# tests/**/*_ktest.cc and are compiled for the target only.
file(GLOB_RECURSE ktest_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_ktest.cc)
if(ktest_sources)
  add_library(varnu_ktests OBJECT ${ktest_sources})
  target_compile_options(varnu_ktests PRIVATE ${VARNU_TARGET_CXX_FLAGS})
  target_include_directories(varnu_ktests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/arch/mips/include ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(varnu_ktests PRIVATE VARNU_KTEST=1)
  varnu_image(varnu-test $<TARGET_OBJECTS:varnu_ktests>)
endif()

# Simulator scenarios and user programs register themselves here.
set(BOARDSIM "" CACHE FILEPATH "the board simulator binary (build/sim/boardsim)")
foreach(sub usr tests/sim tests/arch/mips/lib)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt)
    add_subdirectory(${sub} ${CMAKE_BINARY_DIR}/${sub})
  endif()
endforeach()
