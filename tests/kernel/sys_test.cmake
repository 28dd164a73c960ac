# The process-control calls reach the processor's floating-point mode
# (prctl) and the task code's thread undo, which hand work to the
# floating-point emulator; it runs on its host fake port.
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
