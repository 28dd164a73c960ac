find_program(MIPSEL_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
target_compile_definitions(${name} PRIVATE MIPSEL_OBJDUMP="${MIPSEL_OBJDUMP}")
