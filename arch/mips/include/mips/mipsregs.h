// Coprocessor-0 registers: one accessor pair per register and select, the
// bit-changing forms of Status, Cause and Config, the BMIPS core's register
// 22, and the FPU's control registers.  The host port offers the same names
// (tests/host/include/mips/mipsregs.h) backed by per-CPU fakes.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Execution hazard barrier.  EHB is SLL $0, $0, 3: a no-op on release 1
// cores, which resolve the hazard with the SSNOPs that callers add where it
// matters.
__always_inline void ehb() { __asm__ __volatile__("ehb" ::: "memory"); }

}  // namespace varnu

#define __C0_RW(name, reg, sel)                                                        \
  namespace varnu {                                                                    \
  __always_inline unsigned long read_c0_##name() {                                     \
    unsigned long v;                                                                   \
    __asm__ __volatile__("mfc0	%0, $" #reg ", " #sel : "=r"(v));                       \
    return v;                                                                          \
  }                                                                                    \
  __always_inline void write_c0_##name(unsigned long v) {                              \
    __asm__ __volatile__("mtc0	%z0, $" #reg ", " #sel ::"Jr"(v) : "memory");           \
  }                                                                                    \
  }

#define __C0_BITS(name)                                                               \
  namespace varnu {                                                                   \
  __always_inline unsigned long set_c0_##name(unsigned long set) {                    \
    unsigned long old = read_c0_##name();                                             \
    write_c0_##name(old | set);                                                       \
    return old;                                                                       \
  }                                                                                   \
  __always_inline unsigned long clear_c0_##name(unsigned long clear) {                \
    unsigned long old = read_c0_##name();                                             \
    write_c0_##name(old & ~clear);                                                    \
    return old;                                                                       \
  }                                                                                   \
  __always_inline unsigned long change_c0_##name(unsigned long change, unsigned long val) { \
    unsigned long old = read_c0_##name();                                             \
    write_c0_##name((old & ~change) | (val & change));                                \
    return old;                                                                       \
  }                                                                                   \
  }

__C0_RW(index, 0, 0)
__C0_RW(mvpconf0, 0, 2)
__C0_RW(vpecontrol, 1, 1)
__C0_RW(random, 1, 0)
__C0_RW(entrylo0, 2, 0)
__C0_RW(entrylo1, 3, 0)
__C0_RW(context, 4, 0)
__C0_RW(userlocal, 4, 2)
__C0_RW(pagemask, 5, 0)
__C0_RW(pagegrain, 5, 1)
__C0_RW(wired, 6, 0)
__C0_RW(pwctl, 6, 6)
__C0_RW(hwrena, 7, 0)
__C0_RW(badvaddr, 8, 0)
__C0_RW(count, 9, 0)
__C0_RW(entryhi, 10, 0)
__C0_RW(compare, 11, 0)
__C0_RW(status, 12, 0)
__C0_RW(srsctl, 12, 2)
__C0_RW(cause, 13, 0)
__C0_RW(epc, 14, 0)
__C0_RW(prid, 15, 0)
__C0_RW(ebase, 15, 1)
__C0_RW(config, 16, 0)
__C0_RW(config1, 16, 1)
__C0_RW(config2, 16, 2)
__C0_RW(config3, 16, 3)
__C0_RW(config4, 16, 4)
__C0_RW(config5, 16, 5)
__C0_RW(config6, 16, 6)
__C0_RW(config7, 16, 7)
__C0_RW(lladdr, 17, 0)
__C0_RW(watchlo0, 18, 0)
__C0_RW(watchlo1, 18, 1)
__C0_RW(watchlo2, 18, 2)
__C0_RW(watchlo3, 18, 3)
__C0_RW(watchlo4, 18, 4)
__C0_RW(watchlo5, 18, 5)
__C0_RW(watchlo6, 18, 6)
__C0_RW(watchlo7, 18, 7)
__C0_RW(watchhi0, 19, 0)
__C0_RW(watchhi1, 19, 1)
__C0_RW(watchhi2, 19, 2)
__C0_RW(watchhi3, 19, 3)
__C0_RW(watchhi4, 19, 4)
__C0_RW(watchhi5, 19, 5)
__C0_RW(watchhi6, 19, 6)
__C0_RW(watchhi7, 19, 7)
__C0_RW(intctl, 12, 1)
__C0_RW(ecc, 26, 0)
__C0_RW(derraddr0, 26, 1)
__C0_RW(cacheerr, 27, 0)
__C0_RW(derraddr1, 27, 1)
__C0_RW(taglo, 28, 0)
__C0_RW(datalo, 28, 1)
__C0_RW(errorepc, 30, 0)
__C0_RW(pwbase, 5, 5)
__C0_RW(kscratch1, 31, 2)
__C0_RW(kscratch2, 31, 3)

__C0_BITS(status)
__C0_BITS(cause)
__C0_BITS(config)

#undef __C0_RW
#undef __C0_BITS

// The BMIPS core's register 22; `sel` is a constant 0 to 7.
#define read_c0_bmips22(sel)                                               \
  ({                                                                       \
    unsigned long __v;                                                     \
    __asm__ __volatile__("mfc0	%0, $22, %1" : "=r"(__v) : "i"(sel));     \
    __v;                                                                   \
  })
#define write_c0_bmips22(sel, v)                                                          \
  __asm__ __volatile__("mtc0	%z0, $22, %1" ::"Jr"((unsigned long)(v)), "i"(sel) : "memory")

namespace varnu {

// The FPU's implementation register (FIR) and control/status register
// (FCSR).  The caller sets Status.CU1 around each access.
__always_inline unsigned long read_fpu_fir() {
  unsigned long v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1	%0, $0\n\t.set pop" : "=r"(v));
  return v;
}
__always_inline unsigned long read_fpu_fcsr() {
  unsigned long v;
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1	%0, $31\n\t.set pop" : "=r"(v));
  return v;
}
__always_inline void write_fpu_fcsr(unsigned long v) {
  __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1	%0, $31\n\t.set pop" ::"r"(v) : "memory");
}

// The MSA control and status register (these processors have no MSA; the
// handler of its exception still clears the cause field).
__always_inline void write_msa_csr(unsigned long v) {
  register unsigned long r __asm__("$8") = v;
  __asm__ __volatile__(".word 0x783e4059" ::"r"(r) : "memory");  // ctcmsa MSACSR, $8
}

// Stop and restart the other virtual processing elements (MT ASE): DVPE
// returns the previous MVPControl, EVPE restarts them when it had EVP set.
__always_inline unsigned long dvpe() {
  register unsigned long r __asm__("$8");
  __asm__ __volatile__(".word 0x41680001\n\tehb" : "=r"(r)::"memory");  // dvpe $8
  return r;
}
__always_inline void evpe(unsigned long prev) {
  if (prev & 1) __asm__ __volatile__(".word 0x41600021\n\tehb" ::: "memory");  // evpe
}

}  // namespace varnu

namespace varnu {

// Status register bits.
constexpr unsigned long ST0_IE = 0x00000001;
constexpr unsigned long ST0_EXL = 0x00000002;
constexpr unsigned long ST0_ERL = 0x00000004;
constexpr unsigned long ST0_KSU = 0x00000018;
constexpr unsigned long ST0_BEV = 0x00400000;
constexpr unsigned long ST0_CU0 = 0x10000000;
constexpr unsigned long ST0_CU1 = 0x20000000;

}  // namespace varnu
