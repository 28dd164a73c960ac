// Host port: coprocessor-0 registers.  Each simulated CPU has its own
// register file; reads and writes go to the port (tests/host/machine.cc),
// which gives Status, Cause, Count and Compare their processor behaviour
// (interrupt enable and delivery, the shared software-interrupt bits, the
// timer in virtual time) and keeps the others as values that tests program
// (PRId, Config, the BMIPS register 22 selects, ...).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

unsigned long __host_read_c0(unsigned reg, unsigned sel);
void __host_write_c0(unsigned reg, unsigned sel, unsigned long value);

// Hazard barrier: nothing to wait for on the host.
__always_inline void ehb() { barrier(); }

}  // namespace varnu

#define __HOST_C0_RW(name, reg, sel)                                                     \
  namespace varnu {                                                                     \
  __always_inline unsigned long read_c0_##name() { return __host_read_c0(reg, sel); }  \
  __always_inline void write_c0_##name(unsigned long v) { __host_write_c0(reg, sel, v); } \
  }

#define __HOST_C0_BITS(name, reg, sel)                                      \
  namespace varnu {                                                        \
  __always_inline unsigned long set_c0_##name(unsigned long set) {         \
    unsigned long old = __host_read_c0(reg, sel);                          \
    __host_write_c0(reg, sel, old | set);                                  \
    return old;                                                            \
  }                                                                        \
  __always_inline unsigned long clear_c0_##name(unsigned long clear) {     \
    unsigned long old = __host_read_c0(reg, sel);                          \
    __host_write_c0(reg, sel, old & ~clear);                               \
    return old;                                                            \
  }                                                                        \
  __always_inline unsigned long change_c0_##name(unsigned long change,     \
                                                 unsigned long val) {      \
    unsigned long old = __host_read_c0(reg, sel);                          \
    __host_write_c0(reg, sel, (old & ~change) | (val & change));           \
    return old;                                                            \
  }                                                                        \
  }

__HOST_C0_RW(index, 0, 0)
__HOST_C0_RW(mvpconf0, 0, 2)
__HOST_C0_RW(vpecontrol, 1, 1)
__HOST_C0_RW(random, 1, 0)
__HOST_C0_RW(entrylo0, 2, 0)
__HOST_C0_RW(entrylo1, 3, 0)
__HOST_C0_RW(context, 4, 0)
__HOST_C0_RW(userlocal, 4, 2)
__HOST_C0_RW(pagemask, 5, 0)
__HOST_C0_RW(pagegrain, 5, 1)
__HOST_C0_RW(wired, 6, 0)
__HOST_C0_RW(pwctl, 6, 6)
__HOST_C0_RW(hwrena, 7, 0)
__HOST_C0_RW(badvaddr, 8, 0)
__HOST_C0_RW(count, 9, 0)
__HOST_C0_RW(entryhi, 10, 0)
__HOST_C0_RW(compare, 11, 0)
__HOST_C0_RW(status, 12, 0)
__HOST_C0_RW(srsctl, 12, 2)
__HOST_C0_RW(cause, 13, 0)
__HOST_C0_RW(epc, 14, 0)
__HOST_C0_RW(prid, 15, 0)
__HOST_C0_RW(ebase, 15, 1)
__HOST_C0_RW(config, 16, 0)
__HOST_C0_RW(config1, 16, 1)
__HOST_C0_RW(config2, 16, 2)
__HOST_C0_RW(config3, 16, 3)
__HOST_C0_RW(config4, 16, 4)
__HOST_C0_RW(config5, 16, 5)
__HOST_C0_RW(config6, 16, 6)
__HOST_C0_RW(config7, 16, 7)
__HOST_C0_RW(lladdr, 17, 0)
__HOST_C0_RW(watchlo0, 18, 0)
__HOST_C0_RW(watchlo1, 18, 1)
__HOST_C0_RW(watchlo2, 18, 2)
__HOST_C0_RW(watchlo3, 18, 3)
__HOST_C0_RW(watchlo4, 18, 4)
__HOST_C0_RW(watchlo5, 18, 5)
__HOST_C0_RW(watchlo6, 18, 6)
__HOST_C0_RW(watchlo7, 18, 7)
__HOST_C0_RW(watchhi0, 19, 0)
__HOST_C0_RW(watchhi1, 19, 1)
__HOST_C0_RW(watchhi2, 19, 2)
__HOST_C0_RW(watchhi3, 19, 3)
__HOST_C0_RW(watchhi4, 19, 4)
__HOST_C0_RW(watchhi5, 19, 5)
__HOST_C0_RW(watchhi6, 19, 6)
__HOST_C0_RW(watchhi7, 19, 7)
__HOST_C0_RW(intctl, 12, 1)
__HOST_C0_RW(ecc, 26, 0)
__HOST_C0_RW(derraddr0, 26, 1)
__HOST_C0_RW(cacheerr, 27, 0)
__HOST_C0_RW(derraddr1, 27, 1)
__HOST_C0_RW(taglo, 28, 0)
__HOST_C0_RW(datalo, 28, 1)
__HOST_C0_RW(errorepc, 30, 0)
__HOST_C0_RW(pwbase, 5, 5)
__HOST_C0_RW(kscratch1, 31, 2)
__HOST_C0_RW(kscratch2, 31, 3)

__HOST_C0_BITS(status, 12, 0)
__HOST_C0_BITS(cause, 13, 0)
__HOST_C0_BITS(config, 16, 0)

#undef __HOST_C0_RW
#undef __HOST_C0_BITS

// The BMIPS core's register 22; `sel` is a constant 0 to 6.
#define read_c0_bmips22(sel) (::varnu::__host_read_c0(22, (sel)))
#define write_c0_bmips22(sel, v) (::varnu::__host_write_c0(22, (sel), (v)))

namespace varnu {

// The FPU's implementation and control/status registers (FIR and FCSR):
// a fake that tests program (tests/host/platform_fakes.h); without one the
// reads fail the test, as the processor has no FPU.
unsigned long __host_read_fpu(unsigned reg);
void __host_write_fpu(unsigned reg, unsigned long value);
__always_inline unsigned long read_fpu_fir() { return __host_read_fpu(0); }
__always_inline unsigned long read_fpu_fcsr() { return __host_read_fpu(31); }
__always_inline void write_fpu_fcsr(unsigned long v) { __host_write_fpu(31, v); }

}  // namespace varnu

namespace varnu {

// The MSA control and status register: the processor has no MSA.
__always_inline void write_msa_csr(unsigned long) {}

// The MT ASE's stop and restart of the other virtual processing elements:
// there are none on the host.
__always_inline unsigned long dvpe() { return 0; }
__always_inline void evpe(unsigned long) {}

// Status register bits.
constexpr unsigned long ST0_IE = 0x00000001;
constexpr unsigned long ST0_EXL = 0x00000002;
constexpr unsigned long ST0_ERL = 0x00000004;
constexpr unsigned long ST0_KSU = 0x00000018;
constexpr unsigned long ST0_BEV = 0x00400000;
constexpr unsigned long ST0_CU0 = 0x10000000;
constexpr unsigned long ST0_CU1 = 0x20000000;

}  // namespace varnu
