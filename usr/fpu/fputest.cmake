# The floating-point test program: a freestanding MIPS32 release-1
# hard-float executable with its own start-up code and system-call stub (no
# C library, no libgcc).  Built with the cross compiler directly, so any
# build that has it can make it: fputest_build(<output>).
set(FPUTEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FPUTEST_FLAGS -EL -march=mips32 -mabi=32 -mhard-float -mfp32 -mno-abicalls -fno-pic -G0 -O2
    -ffreestanding -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables
    -Wall -Wextra -Werror -nostdlib -static -Wl,--build-id=none -Wl,-e,_start)

function(fputest_build out)
  find_program(FPUTEST_CC mipsel-linux-gnu-gcc REQUIRED)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${FPUTEST_CC} ${FPUTEST_FLAGS} -o ${out} ${FPUTEST_DIR}/start.S ${FPUTEST_DIR}/fputest.c
    DEPENDS ${FPUTEST_DIR}/start.S ${FPUTEST_DIR}/fputest.c
    COMMENT "Building the floating-point test program")
endfunction()
