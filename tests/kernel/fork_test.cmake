# The copy calls the processor's thread set-up and its undo (exit_thread),
# which hands the delay-slot frame back to the floating-point emulator; that
# runs on its host fake port.
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
