# The generated routines are disassembled with the cross binutils, and run
# for real by a small MIPS program under qemu-mipsel.
find_program(MIPSEL_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
find_program(MIPSEL_GCC mipsel-linux-gnu-gcc REQUIRED)
find_program(QEMU_MIPSEL qemu-mipsel REQUIRED)
set(page_harness ${CMAKE_CURRENT_BINARY_DIR}/page_harness)
add_custom_command(
  OUTPUT ${page_harness}
  COMMAND ${MIPSEL_GCC} -static -O2 -Wall -o ${page_harness}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/arch/mips/mm/page_harness.c
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/arch/mips/mm/page_harness.c
  COMMENT "Building the MIPS page-routine harness"
  VERBATIM)
add_custom_target(${name}_harness DEPENDS ${page_harness})
add_dependencies(${name} ${name}_harness)
target_compile_definitions(${name} PRIVATE MIPSEL_OBJDUMP="${MIPSEL_OBJDUMP}"
  QEMU_MIPSEL="${QEMU_MIPSEL}" PAGE_HARNESS="${page_harness}")
