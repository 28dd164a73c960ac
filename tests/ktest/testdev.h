// The board simulator's test device (boardsim --test-device, see
// docs/boardsim.md): in-image tests raise level-2 lines with it, arm a
// trigger that raises a line when the processor reaches an instruction,
// and count the guest instructions between two points.
#pragma once

#include <mips/io.h>
#include <mips/vazudav_hw.h>
#include <varnu/types.h>

namespace ktest_dev {

using varnu::u32;

constexpr u32 BASE = 0x1fe00000;
enum : u32 {
  LEVEL0 = 0x00,
  ICOUNT = 0x0c,
  TRIG_PC = 0x10,
  TRIG_LINE = 0x14,
  TRIG_CTRL = 0x18,
  TRIG_ICOUNT = 0x1c,
  PROBE0_PC = 0x20,
  PROBE0_ICOUNT = 0x24,
  PROBE1_PC = 0x28,
  PROBE1_ICOUNT = 0x2c,
  PROBE_CTRL = 0x30,
};

inline volatile void __iomem *reg(u32 off) { return static_cast<char __iomem *>(varnu::zzr_io(BASE)) + off; }
inline u32 read(u32 off) { return varnu::ioread32(reg(off)); }
inline void write(u32 off, u32 v) { varnu::iowrite32(v, reg(off)); }

// Level-2 line 1-96 driven high or low.
inline void set_line(unsigned line, bool high) {
  const u32 off = LEVEL0 + 4 * ((line - 1) / 32), bit = 1u << ((line - 1) % 32);
  const u32 v = read(off);
  write(off, high ? v | bit : v & ~bit);
}

// Raise `line` when the processor is about to execute the instruction at pc.
inline void trigger_at(const void *pc, unsigned line) {
  write(TRIG_PC, static_cast<u32>(reinterpret_cast<unsigned long>(pc)));
  write(TRIG_LINE, line);
  write(TRIG_CTRL, 1);
}
inline bool trigger_armed() { return read(TRIG_CTRL) & 1; }

}  // namespace ktest_dev
