# The expected words of every emitter come from the cross assembler: the
# cases' assembler texts are written to a .S, assembled, disassembled, and
# the words read back into a header the test includes.
find_program(MIPSEL_AS mipsel-linux-gnu-as REQUIRED)
find_program(MIPSEL_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
set(uasm_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/arch/mips/mm)
set(uasm_gen ${CMAKE_CURRENT_BINARY_DIR}/uasm_expected)
set(uasm_py /usr/bin/python3 ${uasm_dir}/gen_uasm_expected.py)
file(MAKE_DIRECTORY ${uasm_gen})
add_custom_command(
  OUTPUT ${uasm_gen}/uasm_expected.h
  COMMAND ${uasm_py} asm ${uasm_dir}/uasm_insns.def ${uasm_gen}/uasm_insns.S
  # Debian's assembler would put a SYNC before every LL for another
  # processor's erratum; this core needs none.
  COMMAND ${MIPSEL_AS} -EL -mno-fix-loongson3-llsc --fatal-warnings
          ${uasm_gen}/uasm_insns.S -o ${uasm_gen}/uasm_insns.o
  COMMAND ${MIPSEL_OBJDUMP} -d ${uasm_gen}/uasm_insns.o > ${uasm_gen}/uasm_insns.dis
  COMMAND ${uasm_py} header ${uasm_dir}/uasm_insns.def ${uasm_gen}/uasm_insns.dis
          ${uasm_gen}/uasm_expected.h
  DEPENDS ${uasm_dir}/uasm_insns.def ${uasm_dir}/gen_uasm_expected.py
  COMMENT "Assembling the micro-assembler's expected words"
  VERBATIM)
add_custom_target(${name}_expected DEPENDS ${uasm_gen}/uasm_expected.h)
add_dependencies(${name} ${name}_expected)
target_include_directories(${name} PRIVATE ${uasm_gen})
