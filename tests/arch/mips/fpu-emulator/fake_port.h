// Host stand-ins for the services the floating-point emulator takes from the
// rest of the kernel (mips/fpu_emulator_port.h): one current thread with its
// FP context and delay-slot state, an address space with a paged user-memory
// model, programmable processor facts, and recorders for waits, wake-ups,
// cache flushes, log lines and debugfs files.  Tests reset it with
// fpufake::reset() (the fixture below does).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

// The C library's signal-number macros come with GoogleTest.
#include "host/signal_undefs.h"
// The C library's own attribute macro; the kernel defines it its way.
#undef __always_inline

#include <mips/fpu_emulator.h>

namespace varnu {
struct task_struct;
struct mm_struct;
struct dentry;
}  // namespace varnu

namespace fpufake {

using varnu::u32;
using varnu::u64;

struct Mm;

struct Task {
  varnu::fpu_context fpu{};
  varnu::dsemul_thread_state ds = DSEMUL_THREAD_STATE_INIT;
  Mm *mm = nullptr;
  int lock_depth = 0;
  int locks_taken = 0;
};

struct Page {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
  bool readable = true;
  bool writable = true;
};

struct Mm {
  varnu::dsemul_mm_state st{};
  int lock_depth = 0;
  int waits = 0;
  int wakes = 0;
  // Called while a thread "sleeps" for a free frame: it may let other
  // threads run (release frames) and returns non-zero for a fatal signal.
  std::function<int(Mm *)> on_wait;
  std::map<u32, Page> pages;  // by page number
};

struct State {
  Task *current = nullptr;
  std::vector<std::unique_ptr<Task>> tasks;
  std::unique_ptr<Mm> mm;
  // Processor facts (cpu_data).
  varnu::s32 isa_bits = 0x11;
  u32 fpu_ident = 0x830000;
  u32 fcsr_fixed = 0;
  unsigned cpu = 0;
  bool online[varnu::FPUEMU_NR_CPUS] = {true, true};
  bool fpu_owned = false;
  u32 hw_fcsr = 0;
  u32 access_limit = 0x80000000u;
  // Recorders.
  int resched = 0;
  std::vector<std::string> log;
  std::vector<u32> flushed;
  int map_allocs = 0;
  int map_frees = 0;
  bool fail_map_alloc = false;
  bool no_debugfs_parent = false;
  int debugfs_fail_at = -1;  // the n-th creation (0 = the directory) fails
  int debugfs_created = 0;
  struct File {
    std::string name;
    varnu::u16 mode;
    void *data;
  };
  std::vector<File> files;
};

extern State *g;

void reset();
Task *new_task(Mm *mm);  // a thread of the address space
void switch_to(Task *t);

// User memory.
void map(u32 addr, u32 len, bool readable = true, bool writable = true);
void unmap(u32 addr, u32 len);
void poke32(u32 addr, u32 v);
u32 peek32(u32 addr);
void poke_code(u32 addr, const u32 *words, int n);

}  // namespace fpufake
