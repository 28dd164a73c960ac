# Shared set-up of the floating-point emulator's host tests: the fake port,
# the emulator's private headers, and the instruction encodings made by the
# cross assembler at build time.
set(fpuemu_dir ${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator)
set(fpuemu_gen ${CMAKE_BINARY_DIR}/fpuemu-gen)
if(NOT TARGET fpuemu_insns)
  find_program(FPUEMU_AS mipsel-linux-gnu-as REQUIRED)
  file(MAKE_DIRECTORY ${fpuemu_gen})
  add_custom_command(
    OUTPUT ${fpuemu_gen}/fpuemu_insns.h
    COMMAND /usr/bin/python3 ${fpuemu_dir}/gen_insns.py ${fpuemu_dir}/insns.txt
            ${fpuemu_gen}/fpuemu_insns.h ${FPUEMU_AS}
    DEPENDS ${fpuemu_dir}/gen_insns.py ${fpuemu_dir}/insns.txt
    COMMENT "Assembling the emulator test instructions")
  add_custom_target(fpuemu_insns DEPENDS ${fpuemu_gen}/fpuemu_insns.h)
endif()
target_sources(${name} PRIVATE ${fpuemu_dir}/fake_port.cc)
target_include_directories(${name} PRIVATE ${fpuemu_gen} ${CMAKE_SOURCE_DIR}/arch/mips/fpu-emulator)
add_dependencies(${name} fpuemu_insns)
