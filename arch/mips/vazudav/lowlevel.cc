// target-only
// The platform's lowest layer on the processor: the RAM-size probe's
// accesses, the wrap-around check's temporary TLB entry, the fatal path's
// pause and the final stop.
#include <mips/mipsregs.h>
#include <mips/vazudav_hw.h>
#include <varnu/irqflags.h>

namespace varnu {

namespace {

volatile u32 *kseg0_word(u32 phys) { return reinterpret_cast<volatile u32 *>(0x80000000u | phys); }

__always_inline void tlb_write_indexed() {
  __asm__ __volatile__("ehb\n\ttlbwi\n\tehb" ::: "memory");
}

__always_inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }

}  // namespace

u32 zzr_probe_read(u32 phys) { return *kseg0_word(phys); }

void zzr_probe_write(u32 phys, u32 value) { *kseg0_word(phys) = value; }

// Hit write-back and invalidate of the primary data cache (operation 0x15).
void zzr_probe_flush_line(u32 phys) {
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache 0x15, 0(%0)\n\t.set pop" ::"r"(kseg0_word(phys))
                       : "memory");
}

bool zzr_wrap_probe(u32 base, u32 p) {
  constexpr u32 va = 0xff1fe000;  // pages va (base) and va + 4096 (p)
  constexpr u32 uncached_dirty_valid_global = 0x17;
  unsigned long flags;
  local_irq_save(flags);
  unsigned long w = read_c0_wired();

  write_c0_index(w);
  write_c0_pagemask(0);
  write_c0_entryhi(va);
  write_c0_entrylo0((base >> 6) | uncached_dirty_valid_global);
  write_c0_entrylo1((p >> 6) | uncached_dirty_valid_global);
  tlb_write_indexed();

  volatile u32 *a = reinterpret_cast<volatile u32 *>(va);
  volatile u32 *b = reinterpret_cast<volatile u32 *>(va + 4096);
  u32 a0 = *a;
  sync();
  *b = *b ^ 0x55555555;
  sync();
  u32 a1 = *a;
  sync();
  *b = *b ^ 0x55555555;
  sync();
  u32 a2 = *a;

  // An invalid entry (global only) at a unique unmapped address.
  write_c0_index(w);
  write_c0_pagemask(0);
  write_c0_entryhi(0x80000000u + w * 8192);
  write_c0_entrylo0(1);
  write_c0_entrylo1(1);
  tlb_write_indexed();
  local_irq_restore(flags);

  return a2 != a0 || a1 != a2;
}

void zzr_fw_delay() {
  unsigned long n = 0x7fffffff;
  // The loop's three words stay in one aligned block (never across a page:
  // the simulator retires such a counting loop a slice at a time only
  // within one page).
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t.balign 16\n"
      "1:	sync\n\t"
      "addiu	%0, %0, -1\n\t"
      "bnez	%0, 1b\n\t"
      " nop\n\t"
      ".set pop"
      : "+r"(n)
      :
      : "memory");
}

void zzr_halt() {
  local_irq_disable();
  for (;;) __asm__ __volatile__("wait" ::: "memory");
}

void zzr_spin() {
  local_irq_disable();
  for (;;) __asm__ __volatile__("" ::: "memory");
}

void zzr_wait() { __asm__ __volatile__("wait" ::: "memory"); }

}  // namespace varnu
