# Signal delivery ends groups through the exit code, which reaches the fork
# code and the processor's thread undo (exit_thread); that hands the
# delay-slot frame back to the floating-point emulator, which runs on its
# host fake port.
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
