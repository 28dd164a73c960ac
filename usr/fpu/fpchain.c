/* The branch chain of chain.h on a processor with a floating-point unit:
 * run under qemu-mipsel -cpu 24Kf, it shows that the effect chain_check
 * expects of each step is what the hardware does (usr/CMakeLists.txt,
 * usr_fpchain_qemu_24kf).  Uses only write and exit_group. */
#include "chain.h"
#include "fpuser.h"

static struct chain_state st = {.one = 0x3FF0000000000000ull /* 1.0 */, .seven = 7};

int main(void) {
  for (u32 i = 0; i < 20; i++) {
    struct chain_state prev = st;
    chain_step(&st);
    failures += chain_check("fpchain", i, &prev, &st, dbits);
  }
  rt_puts(failures ? "fpchain: FAIL\n" : "fpchain: ok 20 steps\n");
  rt_flush();
  sys_exit_group(failures != 0);
}
