# The trap handlers run the floating-point emulator on its host fake port.
include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
# The test stands in for kernel functions that the kernel library also
# defines (the signal code, which the tick's CPU-time timers bring into
# every program): its own definitions, linked first, are the ones used.
target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
