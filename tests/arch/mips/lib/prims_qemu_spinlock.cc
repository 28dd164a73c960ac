// What the spin locks need from the rest of the kernel in the standalone
// qemu-mipsel program of the processor primitives: the softirq enable of
// the _bh variants (no softirqs here) and the bounds of the lock text
// region (no linker script here).
#include <varnu/spinlock.h>

extern "C" {
char __lock_text_start[1];
char __lock_text_end[1];
}

namespace varnu {

void __local_bh_enable_ip(unsigned long, unsigned int cnt) { __preempt_count_sub(static_cast<int>(cnt)); }

}  // namespace varnu
