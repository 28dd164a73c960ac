# The case tables compiled for the target processor with the kernel's
# flags into a static MIPS program, which the test runs under qemu-mipsel.
# Without the cross compiler or qemu-mipsel the test skips.
find_program(VARNU_MIPSEL_CXX mipsel-linux-gnu-g++)
find_program(VARNU_QEMU_MIPSEL qemu-mipsel)
if(VARNU_MIPSEL_CXX AND VARNU_QEMU_MIPSEL)
  execute_process(COMMAND ${VARNU_MIPSEL_CXX} -print-file-name=include
                  OUTPUT_VARIABLE mips_gcc_inc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(prog ${CMAKE_CURRENT_BINARY_DIR}/${name}.mips)
  set(prog_srcs ${CMAKE_SOURCE_DIR}/tests/lib/tables_mips_prog.cc)
  foreach(f lib/string.cc lib/ctype.cc lib/kstrtox.cc lib/sscanf.cc lib/cmdline.cc lib/parser.cc
            lib/div64.cc lib/math.cc lib/hweight.cc arch/mips/lib/compiler_helpers.cc
            tests/lib/tables_mips_stubs.cc)
    list(APPEND prog_srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  file(GLOB prog_headers ${CMAKE_SOURCE_DIR}/include/varnu/*.h ${CMAKE_SOURCE_DIR}/tests/lib/*_cases.h)
  add_custom_command(OUTPUT ${prog}
    COMMAND ${VARNU_MIPSEL_CXX} -EL -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0
            -std=gnu++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
            -fno-strict-aliasing -fno-tree-loop-distribute-patterns -isystem ${mips_gcc_inc}
            -I${CMAKE_SOURCE_DIR}/tests -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/mips/include -O2
            -nostdlib -static -no-pie -Wl,-e,prog_start -Wl,--build-id=none -o ${prog} ${prog_srcs}
    DEPENDS ${prog_srcs} ${prog_headers} VERBATIM)
  add_custom_target(${name}_prog DEPENDS ${prog})
  add_dependencies(${name} ${name}_prog)
  target_compile_definitions(${name} PRIVATE TABLES_PROG="${prog}" QEMU_MIPSEL="${VARNU_QEMU_MIPSEL}")
endif()
