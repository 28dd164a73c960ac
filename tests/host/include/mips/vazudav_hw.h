// Host port: the set-top platform's lowest layer (the target's is
// arch/mips/include/mips/vazudav_hw.h).  Chip and core registers are reached
// through the register windows a test maps (host/mmio.h); the RAM-size
// probe runs on a fake memory with a write-back cache, the wrap-around
// check and the firmware pause are recorded, and a stop leaves the code
// under test like BUG does (host/platform_fakes.h has the controls).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

// The register window mapped at physical `phys`; a register no window maps
// fails the test.
void __iomem *zzr_io(u32 phys);
__always_inline void __iomem *zzr_chip_reg(u32 offset) { return zzr_io(0x10000000u + (offset & 0x1fffffffu)); }

u32 zzr_probe_read(u32 phys);
void zzr_probe_write(u32 phys, u32 value);
void zzr_probe_flush_line(u32 phys);

bool zzr_wrap_probe(u32 base, u32 p);

void zzr_fw_delay();

[[noreturn]] void zzr_halt();
[[noreturn]] void zzr_spin();
void zzr_wait();

}  // namespace varnu

#define zzr_nops(n) ((void)0)
