// Host port: the page arena, a block of host memory that stands in for the
// machine's RAM.  Physical address p is arena byte p (RAM starts at
// physical 0); kernel virtual addresses of RAM are host pointers into the
// arena (see mips/page.h).  The arena hands out page frames to the port's
// memory stand-ins and keeps free frames poisoned for AddressSanitizer, so a
// stray access into memory that nobody owns is reported.
#pragma once

#include <cstddef>

#include <varnu/types.h>

namespace varnu::host {

constexpr size_t arena_size = 64u << 20;
constexpr unsigned arena_pages = arena_size / 4096;

// Maps the arena (once; done before any test runs).
void arena_init();
char *arena_base();
bool in_arena(const void *p, size_t n = 1);

// 2^order frames, naturally aligned, or nullptr when none are free.  The
// memory is accessible (not zeroed).  Frame 0 is never handed out.
void *arena_alloc_frames(unsigned order);
// Gives frames back; they are poisoned and reused only after a quarantine.
void arena_free_frames(void *p, unsigned order);
unsigned arena_frames_in_use();
// The memory file behind the arena (frame f at offset f x 4096), or -1 when
// the arena is plain anonymous memory.
int arena_fd();

}  // namespace varnu::host
