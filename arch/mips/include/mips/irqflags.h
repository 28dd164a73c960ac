// Interrupt enable state on CP0 Status.  Disabling clears bits 0-4 (IE,
// EXL, ERL and KSU); restoring takes back only IE from the saved value.  Each
// change is followed by the hazard barrier (three SSNOPs and EHB).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

#define __irq_hazard() \
  __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory")

__always_inline unsigned long arch_local_save_flags() {
  unsigned long s;
  __asm__ __volatile__("mfc0	%0, $12" : "=r"(s));
  return s;
}

__always_inline unsigned long arch_local_irq_save() {
  unsigned long old = arch_local_save_flags();
  __asm__ __volatile__("mtc0	%0, $12" ::"r"(old & ~0x1fUL) : "memory");
  __irq_hazard();
  return old;
}

__always_inline void arch_local_irq_disable() { (void)arch_local_irq_save(); }

__always_inline void arch_local_irq_restore(unsigned long flags) {
  unsigned long s = arch_local_save_flags();
  __asm__ __volatile__("mtc0	%0, $12" ::"r"((s & ~0x1fUL) | (flags & 1)) : "memory");
  __irq_hazard();
}

__always_inline void arch_local_irq_enable() {
  unsigned long s = arch_local_save_flags();
  __asm__ __volatile__("mtc0	%0, $12" ::"r"((s & ~0x1fUL) | 1) : "memory");
  __irq_hazard();
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 1); }
__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

}  // namespace varnu
