# The frame tests build their processes with the exit tests' family
# scaffolding; delivery can end a group through the exit code, which reaches
# the floating-point emulator's host fake port.
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel)
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
