# The helper functions are target-only: build a small static MIPS program
# around them with the kernel's compiler flags, for the test to run under
# qemu-mipsel.  Without the cross compiler or qemu-mipsel the test skips.
find_program(VARNU_MIPSEL_CXX mipsel-linux-gnu-g++)
find_program(VARNU_QEMU_MIPSEL qemu-mipsel)
if(VARNU_MIPSEL_CXX AND VARNU_QEMU_MIPSEL)
  execute_process(COMMAND ${VARNU_MIPSEL_CXX} -print-file-name=include
                  OUTPUT_VARIABLE mips_gcc_inc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(prog ${CMAKE_CURRENT_BINARY_DIR}/${name}.mips)
  set(prog_srcs ${CMAKE_SOURCE_DIR}/tests/arch/mips/lib/compiler_helpers_prog.cc
      ${CMAKE_SOURCE_DIR}/arch/mips/lib/compiler_helpers.cc ${CMAKE_SOURCE_DIR}/lib/div64.cc
      ${CMAKE_SOURCE_DIR}/lib/hweight.cc)
  file(GLOB prog_headers ${CMAKE_SOURCE_DIR}/include/varnu/*.h)
  add_custom_command(OUTPUT ${prog}
    COMMAND ${VARNU_MIPSEL_CXX} -EL -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
            -std=gnu++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti -isystem ${mips_gcc_inc}
            -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/mips/include -O2
            -nostdlib -static -no-pie -Wl,-e,prog_start -Wl,--build-id=none
            -o ${prog} ${prog_srcs}
    DEPENDS ${prog_srcs} ${prog_headers} VERBATIM)
  add_custom_target(${name}_prog DEPENDS ${prog})
  add_dependencies(${name} ${name}_prog)
  target_compile_definitions(${name} PRIVATE LIBGCC_PROG="${prog}" QEMU_MIPSEL="${VARNU_QEMU_MIPSEL}")
endif()
