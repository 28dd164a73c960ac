// The delay-slot emulation frames' state per address space (part of the
// memory descriptor's context, mips/mmu.h): the map of frames in use,
// allocated on first need.  Its lock and wait queue are the context's,
// reached through the emulator's port (mips/fpu_emulator_port.h).
#pragma once

namespace varnu {

struct dsemul_mm_state {
  unsigned long *bd_emupage_allocmap;
};

}  // namespace varnu
