// The emulator's counters in debugfs: "fpuemustats/<counter>", each file the
// sum of that counter over the online CPUs.
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>
#include <varnu/errno.h>
#include <varnu/init.h>

namespace varnu {

namespace {

struct stat_file {
  const char *name;
  u32 offset;
};

constexpr stat_file fpuemu_stat_files[] = {
    {"emulated", offsetof(fpuemustats, emulated)},
    {"loads", offsetof(fpuemustats, loads)},
    {"stores", offsetof(fpuemustats, stores)},
    {"cp1ops", offsetof(fpuemustats, cp1ops)},
    {"cp1xops", offsetof(fpuemustats, cp1xops)},
    {"errors", offsetof(fpuemustats, errors)},
    {"ieee754_inexact", offsetof(fpuemustats, ieee754_inexact)},
    {"ieee754_underflow", offsetof(fpuemustats, ieee754_underflow)},
    {"ieee754_overflow", offsetof(fpuemustats, ieee754_overflow)},
    {"ieee754_zerodiv", offsetof(fpuemustats, ieee754_zerodiv)},
    {"ieee754_invalidop", offsetof(fpuemustats, ieee754_invalidop)},
    {"ds_emul", offsetof(fpuemustats, ds_emul)},
};
static_assert(ARRAY_SIZE(fpuemu_stat_files) == sizeof(fpuemustats) / sizeof(u32));

}  // namespace

int fpuemu_stat_get(void *data, u64 *val) {
  const u32 offset = static_cast<u32>(reinterpret_cast<uintptr_t>(data));
  u32 sum = 0;  // wraps at 2^32 like the counters themselves
  for (unsigned cpu = 0; cpu < FPUEMU_NR_CPUS; cpu++) {
    if (!fpuemu_cpu_online(cpu)) continue;
    const char *rec = reinterpret_cast<const char *>(&fpuemu_stats[cpu].s);
    sum += *reinterpret_cast<const u32 *>(rec + offset);
  }
  *val = sum;
  return 0;
}

// An "arch" initcall, at the end of the level: the port's "mips" directory
// is made at the same level.
int debugfs_fpuemu() {
  dentry *parent = fpuemu_debugfs_parent();
  if (!parent) return -ENODEV;
  dentry *dir = fpuemu_debugfs_create_dir("fpuemustats", parent);
  if (!dir) return -ENOMEM;
  for (const stat_file &f : fpuemu_stat_files) {
    void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(f.offset));
    if (!fpuemu_debugfs_create_stat_file(f.name, 0444, dir, data)) return -ENOMEM;
  }
  return 0;
}

arch_initcall_sync(debugfs_fpuemu);

}  // namespace varnu
