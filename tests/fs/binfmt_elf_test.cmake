# The ELF loader's test files are real MIPS programs made by the cross
# toolchain from the small sources in tests/fs/binfmt_elf: a static fixed
# executable, a static position-independent one, a program that names an
# interpreter, the interpreter (a shared object) and two uselib libraries.
# readelf's view of each is the oracle the test compares with.  Without
# the cross toolchain the test skips.
find_program(VARNU_MIPSEL_GCC mipsel-linux-gnu-gcc)
find_program(VARNU_MIPSEL_READELF mipsel-linux-gnu-readelf)
if(VARNU_MIPSEL_GCC AND VARNU_MIPSEL_READELF)
  set(fx_src ${CMAKE_SOURCE_DIR}/tests/fs/binfmt_elf)
  set(fx ${CMAKE_CURRENT_BINARY_DIR}/${name}_files)
  set(cc ${VARNU_MIPSEL_GCC} -EL -march=mips32 -mabi=32 -O1 -nostdlib -Wl,-e,_start -Wl,--build-id=none)
  set(fixed -mno-abicalls -fno-pic -static -no-pie)
  set(outputs)
  macro(elf_fixture out)
    add_custom_command(OUTPUT ${fx}/${out} ${fx}/${out}.readelf
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fx}
      COMMAND ${cc} ${ARGN} -o ${fx}/${out}
      COMMAND ${VARNU_MIPSEL_READELF} -hlW ${fx}/${out} > ${fx}/${out}.readelf
      DEPENDS ${fx_src}/prog.c ${fx_src}/interp.c ${fx_src}/uselib1.ld ${fx_src}/uselib2.ld
      VERBATIM)
    list(APPEND outputs ${fx}/${out})
  endmacro()
  elf_fixture(static_exec ${fixed} ${fx_src}/prog.c)
  elf_fixture(static_pie -fpie -static-pie -Wl,--no-dynamic-linker ${fx_src}/prog.c)
  elf_fixture(interp.so -fpic -shared -Wl,-soname,ld-varnu.so.1 ${fx_src}/interp.c)
  add_custom_command(OUTPUT ${fx}/dyn_exec ${fx}/dyn_exec.readelf
    COMMAND ${cc} -no-pie -DWITH_INTERP -Wl,--dynamic-linker=/lib/ld-varnu.so.1 ${fx_src}/prog.c ${fx}/interp.so
            -o ${fx}/dyn_exec
    COMMAND ${VARNU_MIPSEL_READELF} -hlW ${fx}/dyn_exec > ${fx}/dyn_exec.readelf
    DEPENDS ${fx_src}/prog.c ${fx}/interp.so VERBATIM)
  list(APPEND outputs ${fx}/dyn_exec)
  elf_fixture(uselib1 ${fixed} -T ${fx_src}/uselib1.ld ${fx_src}/prog.c)
  elf_fixture(uselib2 ${fixed} -T ${fx_src}/uselib2.ld ${fx_src}/prog.c)
  add_custom_target(${name}_files DEPENDS ${outputs})
  add_dependencies(${name} ${name}_files)
  target_compile_definitions(${name} PRIVATE ELF_FIXTURES="${fx}")
endif()
# The test plays the execution core around the loader: its own definitions
# of those calls come first in the link and stand for the real ones.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
