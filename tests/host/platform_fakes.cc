// Host port: the set-top platform's lowest layer and the FPU control
// registers (see host/platform_fakes.h).
#include <cstdio>
#include <map>
#include <optional>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/mmio.h"
#include "host/platform_fakes.h"

#include <mips/mipsregs.h>
#include <mips/vazudav_hw.h>

namespace varnu::host {

namespace {

// Probe cache lines are 64 bytes, 16 words each.
constexpr u32 LINE = 64;

struct cache_line {
  u32 words[LINE / 4];
  // Set only by write-back probe writes; a flush copies a line back to memory only when this is
  // set.
  bool dirty;
};

// All state of the fakes lives here, so a reset is one assignment of a default-constructed value.
struct fakes {
  u32 ram_bytes = 256u << 20;
  bool write_back = true;
  // Sparse memory: words never written read as zero.
  std::map<u32, u32> memory;          // word address (within RAM) -> value
  std::map<u32, cache_line> cache;    // line address (physical) -> line
  unsigned flushes = 0;
  // When empty, zzr_wrap_probe answers false.
  std::function<bool(u32, u32)> wrap_answer;
  std::vector<wrap_call> wraps;
  unsigned delays = 0;
  unsigned waits = 0;
  bool spun = false;
  bool fpu = false;
  // fcsr_writable selects the FCSR bits a write may change.
  u32 fir = 0, fcsr = 0, fcsr_writable = 0;
};
fakes F;

u32 mem_read(u32 phys) {
  // Addresses wrap at the RAM size, so with 256 MiB physical 0x10000004 aliases word 4; the low
  // two bits are dropped to address whole words.
  auto it = F.memory.find((phys % F.ram_bytes) & ~3u);
  return it == F.memory.end() ? 0 : it->second;
}
void mem_write(u32 phys, u32 v) { F.memory[(phys % F.ram_bytes) & ~3u] = v; }

// A missing line is filled from memory on first touch and stays cached until flushed, so later
// set_probe_memory_word changes are not seen through it.
cache_line &line_of(u32 phys) {
  u32 base = phys & ~(LINE - 1);
  auto it = F.cache.find(base);
  if (it != F.cache.end()) return it->second;
  cache_line l{};
  for (u32 i = 0; i < LINE / 4; i++) l.words[i] = mem_read(base + 4 * i);
  // The returned reference stays valid because std::map inserts do not move existing elements.
  return F.cache[base] = l;
}

}  // namespace

void set_probe_memory(u32 ram_mb, bool write_back_cache) {
  // Memory and cache are emptied so the new size starts with no leftover words.
  F.ram_bytes = ram_mb << 20;
  F.write_back = write_back_cache;
  F.memory.clear();
  F.cache.clear();
}

u32 probe_memory_word(u32 phys) { return mem_read(phys); }
void set_probe_memory_word(u32 phys, u32 value) { mem_write(phys, value); }
unsigned probe_line_flushes() { return F.flushes; }
unsigned probe_dirty_lines() {
  unsigned n = 0;
  // Each dirty line adds one, since the bool converts to 0 or 1.
  for (const auto &l : F.cache) n += l.second.dirty;
  return n;
}

void set_wrap_answer(std::function<bool(u32, u32)> fn) { F.wrap_answer = std::move(fn); }
const std::vector<wrap_call> &wrap_calls() { return F.wraps; }

unsigned fw_delays() { return F.delays; }
unsigned wait_instructions() { return F.waits; }
bool stopped_spinning() { return F.spun; }

// True when fn was left by an escape, as zzr_halt and zzr_spin do, rather than by returning.
bool catch_halt(const std::function<void()> &fn) { return !run_escapable(fn); }

void set_fpu(u32 fir, u32 fcsr_writable, u32 fcsr) {
  F.fpu = true;
  F.fir = fir;
  F.fcsr_writable = fcsr_writable;
  F.fcsr = fcsr;
}

u32 fpu_fcsr() { return F.fcsr; }

// Restores 256 MiB, a write-back cache, no FPU and zeroed counters and logs.
void platform_fakes_reset() { F = fakes(); }

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void *zzr_io(u32 phys) {
  void *a = mmio_address(phys);
  if (!a) fatal("register at physical 0x%08x accessed, but no register window maps it", phys);
  return a;
}

u32 zzr_probe_read(u32 phys) {
  // Without write-back, reads and writes go straight to memory; with it they go through the line
  // cache.
  if (!F.write_back) return mem_read(phys);
  return line_of(phys).words[(phys % LINE) / 4];
}

void zzr_probe_write(u32 phys, u32 value) {
  if (!F.write_back) return mem_write(phys, value);
  cache_line &l = line_of(phys);
  l.words[(phys % LINE) / 4] = value;
  l.dirty = true;
}

// Every call is counted, even for a line that is not cached; a dirty line is written back and then
// dropped, so the next read fetches from memory again.
void zzr_probe_flush_line(u32 phys) {
  F.flushes++;
  u32 base = phys & ~(LINE - 1);
  auto it = F.cache.find(base);
  if (it == F.cache.end()) return;
  if (it->second.dirty)
    for (u32 i = 0; i < LINE / 4; i++) mem_write(base + 4 * i, it->second.words[i]);
  F.cache.erase(it);
}

bool zzr_wrap_probe(u32 base, u32 p) {
  F.wraps.push_back({base, p});
  // Every probe is logged before the answer is chosen.
  return F.wrap_answer ? F.wrap_answer(base, p) : false;
}

void zzr_fw_delay() { F.delays++; }

void zzr_halt() {
  // spun tells a halt from a spin after catch_halt returns.
  F.spun = false;
  if (escapable()) escape();
  ADD_FAILURE() << "zzr_halt: the processor stopped";
  fatal("zzr_halt outside catch_halt");
}

void zzr_spin() {
  F.spun = true;
  if (escapable()) escape();
  ADD_FAILURE() << "zzr_spin: the processor stopped";
  fatal("zzr_spin outside catch_halt");
}

void zzr_wait() { F.waits++; }

unsigned long __host_read_fpu(unsigned reg) {
  if (!F.fpu) {
    ADD_FAILURE() << "FPU register " << reg << " read, but there is no FPU";
    return 0;
  }
  // Register 0 returns FIR; any other register returns FCSR.
  return reg == 0 ? F.fir : F.fcsr;
}

void __host_write_fpu(unsigned reg, unsigned long value) {
  // Only register 31 may be written; any other register reports a failure and changes nothing.
  if (!F.fpu || reg != 31) {
    ADD_FAILURE() << "FPU register " << reg << " written, but there is no FPU";
    return;
  }
  // Bits outside fcsr_writable keep their old value: with writable 0x3 and FCSR 0x100, writing
  // 0xff leaves 0x103.
  F.fcsr = (F.fcsr & ~F.fcsr_writable) | (static_cast<u32>(value) & F.fcsr_writable);
}

}  // namespace varnu
