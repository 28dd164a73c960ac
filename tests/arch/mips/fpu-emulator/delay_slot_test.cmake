include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
