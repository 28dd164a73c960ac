include(${CMAKE_SOURCE_DIR}/tests/arch/mips/fpu-emulator/fpuemu_tests.cmake)
# The reference output of the freestanding FP test program under a CPU with
# a hardware FPU, replayed through the emulator.
target_compile_definitions(${name} PRIVATE
  FPUTEST_EXPECTED="${CMAKE_SOURCE_DIR}/usr/fpu/expected-24kf.txt")
# The program itself, and a check that the reference still is what qemu
# prints for it.
include(${CMAKE_SOURCE_DIR}/usr/fpu/fputest.cmake)
fputest_build(${CMAKE_BINARY_DIR}/fputest)
add_custom_target(fputest_program ALL DEPENDS ${CMAKE_BINARY_DIR}/fputest)
find_program(QEMU_MIPSEL qemu-mipsel)
if(QEMU_MIPSEL)
  add_test(NAME fputest_qemu_24kf
    COMMAND sh -c "${QEMU_MIPSEL} -cpu 24Kf ${CMAKE_BINARY_DIR}/fputest | cmp - ${CMAKE_SOURCE_DIR}/usr/fpu/expected-24kf.txt")
  set_tests_properties(fputest_qemu_24kf PROPERTIES LABELS host)
endif()
