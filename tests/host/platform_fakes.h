// Host port: the set-top platform's lowest layer (mips/vazudav_hw.h) and the
// FPU control registers, as fakes that tests program and inspect.
//  - Chip and core registers: zzr_io(phys) is the register window a test
//    mapped at phys (host/mmio.h); an unmapped register fails the test.
//  - The RAM-size probe's memory: `ram_mb` of RAM that repeats above its
//    size, seen through a write-back data cache of 64-byte lines (a store
//    reaches memory only when its line is written back), so a probe that
//    forgets a write-back sees no wrap-around.
//  - The wrap-around check: each call is recorded; its answer comes from a
//    function the test sets (default: no wrap-around).
//  - The fatal path's pause is counted; a stop (zzr_halt) leaves the code
//    under test from any depth when run under catch_halt, and fails the
//    test otherwise.
//  - FPU: absent unless a test installs one (FIR, the writable FCSR bits).
// Everything is reset before each test.
#pragma once

#include <functional>
#include <vector>

#include <varnu/types.h>

namespace varnu::host {

using varnu::u32;

void set_probe_memory(u32 ram_mb, bool write_back_cache = true);
// The word memory holds at phys (not what the cache holds).
u32 probe_memory_word(u32 phys);
void set_probe_memory_word(u32 phys, u32 value);
unsigned probe_line_flushes();
// Lines still dirty in the cache.
unsigned probe_dirty_lines();

struct wrap_call {
  u32 base, p;
};
void set_wrap_answer(std::function<bool(u32 base, u32 p)> fn);
const std::vector<wrap_call> &wrap_calls();

unsigned fw_delays();

// Runs fn; true when it stopped in zzr_halt or zzr_spin.
bool catch_halt(const std::function<void()> &fn);
// Whether the last stop was zzr_spin (a tight loop) rather than zzr_halt.
bool stopped_spinning();
// zzr_wait calls (single wait instructions).
unsigned wait_instructions();

void set_fpu(u32 fir, u32 fcsr_writable, u32 fcsr = 0);
u32 fpu_fcsr();

void platform_fakes_reset();

}  // namespace varnu::host
