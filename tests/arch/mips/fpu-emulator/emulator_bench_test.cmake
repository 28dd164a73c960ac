include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
# A figure for `make bench`, not a check.
set_tests_properties(${name} PROPERTIES LABELS bench)
target_compile_options(${name} PRIVATE -msse2 -mfpmath=sse)
