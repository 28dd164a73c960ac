# The trap handlers run the floating-point emulator on its host fake port.
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
