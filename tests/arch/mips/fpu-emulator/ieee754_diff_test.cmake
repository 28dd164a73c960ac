include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
# The oracle is the host's own IEEE 754 arithmetic.  A 32-bit build computes
# with the x87 unit by default (80-bit intermediates: double rounding and
# different flags); use SSE for every float and double operation instead.
# The oracle's flag checks rely on the comparisons the optimiser emits
# (quiet ones for ==, !=, signalling ones for <, <=), so keep -O1 here.
target_compile_options(${name} PRIVATE -O1 -msse2 -mfpmath=sse -frounding-math -fsignaling-nans)
