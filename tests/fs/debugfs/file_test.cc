// debugfs files: the value files of every type (table choice by mode, the
// stored width, the formats), booleans, blobs, u32 arrays, register sets,
// the no-op table, the open and full proxies (removal while a read runs
// waits for it; reads after removal fail, the owner's release still runs;
// an owner that replaces the proxy table).
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/debugfs/debugfs_env.h"
#include "host/mmio.h"

#include <varnu/completion.h>
#include <varnu/libfs.h>
#include <varnu/mm_fault.h>
#include <varnu/seq_file.h>
#include <varnu/timekeeping.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// One value file: created on the variable, opened through a mount,
// read whole, written, removed.
struct value_case {
  // Besides naming the case for SCOPED_TRACE, it selects the union member in value_of and
  // set_value: names starting with "u8" or equal to "x8" use the byte, the exact type names pick
  // their member, and anything else is handled as atomic_t.
  const char *what;
  // Permission bits given to the creator; in the table a mode without read bits makes the read
  // give "error -13", and one without write bits makes the write return -EACCES.
  u16 mode;
  dentry *(*create)(const char *name, u16 mode, void *var);
  // Put into the variable by set_value, cut to the type's width.
  u64 initial;
  const char *read;    // text read back, or "error -N"
  const char *write;   // text written (null: no write)
  // The write's return: the length of the text on success, else a negative error.
  ssize_t write_ret;
  u64 stored;          // the variable afterwards (its width's bits)
};

// Adapts each typed creator to the one signature the table stores; the parent is always nullptr,
// so every value file lands in the debugfs root, and the void pointer is cast back to the
// creator's type.
template <typename T, dentry *(*Fn)(const char *, u16, dentry *, T *)>
dentry *make(const char *name, u16 mode, void *var) {
  return Fn(name, mode, nullptr, static_cast<T *>(var));
}

// The stored column keeps only the variable's width, and written text is parsed with its base
// prefix: "300" into a u8 leaves 300 - 256 = 44, "65537" into a u16 leaves 1, "010" is octal 8,
// "0x1f" is 31, and "-2" into a u64 wraps to 2^64 - 2. The x creators print fixed hex widths, two
// digits per byte, so 0xa shows as "0x0a" and 0x1234 in 32 bits as "0x00001234".
const value_case value_cases[] = {
    {"u8 ro", 0444, make<u8, debugfs_create_u8>, 200, "200\n", "5", -EACCES, 200},
    {"u8 wo", 0200, make<u8, debugfs_create_u8>, 7, "error -13", "300", 3, 44},
    {"u8 rw hex text", 0644, make<u8, debugfs_create_u8>, 0, "0\n", "0x1f", 4, 31},
    {"u16", 0644, make<u16, debugfs_create_u16>, 65535, "65535\n", "65537", 5, 1},
    {"u32", 0644, make<u32, debugfs_create_u32>, 4000000000u, "4000000000\n", "010", 3, 8},
    {"u64", 0644, make<u64, debugfs_create_u64>, 18446744073709551615ull, "18446744073709551615\n", "-2", 2,
     18446744073709551614ull},
    {"ulong", 0600, make<unsigned long, debugfs_create_ulong>, 4294967295u, "4294967295\n", "4294967296", 10, 0},
    {"x8", 0644, make<u8, debugfs_create_x8>, 0xa, "0x0a\n", "255", 3, 0xff},
    {"x16", 0644, make<u16, debugfs_create_x16>, 0xbeef, "0xbeef\n", nullptr, 0, 0xbeef},
    {"x32", 0400, make<u32, debugfs_create_x32>, 0x1234, "0x00001234\n", "1", -EACCES, 0x1234},
    {"x64", 0644, make<u64, debugfs_create_x64>, 0x1, "0x0000000000000001\n", "0x123456789abcdef0", 18,
     0x123456789abcdef0ull},
    {"size_t", 0644, make<size_t, debugfs_create_size_t>, 77, "77\n", "78", 2, 78},
    {"atomic_t", 0644, make<atomic_t, debugfs_create_atomic_t>, static_cast<u64>(-5), "-5\n", "-7", 2,
     static_cast<u32>(-7)},
};

// The variable of a case, wide enough for every type.
union any_var {
  // All members share one storage, and the creator is handed the union's address, so the file
  // reads and writes the member of the case's type in place.
  u8 b;
  u16 h;
  u32 w;
  u64 d;
  unsigned long ul;
  size_t sz;
  atomic_t at;
};

// Reads back the member that set_value chose and widens it to u64; the atomic_t goes through
// atomic_read and a cast to u32, so -7 compares equal to the table's static_cast<u32>(-7).
u64 value_of(const value_case &c, const any_var &v) {
  std::string w = c.what;
  // rfind at position 0 is a prefix test, covering "u8 ro", "u8 wo" and "u8 rw hex text".
  if (w.rfind("u8", 0) == 0 || w == "x8") return v.b;
  if (w == "u16" || w == "x16") return v.h;
  if (w == "u32" || w == "x32") return v.w;
  if (w == "u64" || w == "x64") return v.d;
  if (w == "ulong") return v.ul;
  if (w == "size_t") return v.sz;
  return static_cast<u32>(atomic_read(&v.at));
}

void set_value(const value_case &c, any_var &v) {
  std::string w = c.what;
  // Clears the 64-bit member first, so bytes a narrower member does not cover are zero rather than
  // left over from the stack.
  v.d = 0;
  if (w.rfind("u8", 0) == 0 || w == "x8") v.b = static_cast<u8>(c.initial);
  else if (w == "u16" || w == "x16") v.h = static_cast<u16>(c.initial);
  else if (w == "u32" || w == "x32") v.w = static_cast<u32>(c.initial);
  else if (w == "u64" || w == "x64") v.d = c.initial;
  else if (w == "ulong") v.ul = static_cast<unsigned long>(c.initial);
  else if (w == "size_t") v.sz = static_cast<size_t>(c.initial);
  else atomic_set(&v.at, static_cast<int>(c.initial));
}

// Each case gets a fresh variable and a file named "value" at the root, removed at the end of the
// iteration, so the next case can create the same name again.
TEST(DebugfsValueFiles, Table) {
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    ASSERT_FALSE(IS_ERR(m));
    for (const value_case &c : value_cases) {
      SCOPED_TRACE(c.what);
      any_var v;
      set_value(c, v);
      dentry *d = c.create("value", c.mode, &v);
      ASSERT_NE(d, nullptr);
      // Every value file in the table, whatever its mode, gets the open proxy table.
      EXPECT_EQ(d_inode(d)->i_fop, &debugfs_open_proxy_file_operations);
      {
        // The enclosing block closes the file before the variable is checked and the entry
        // removed.
        open_debugfs_file f(m, d);
        ASSERT_EQ(f.error(), 0);
        EXPECT_EQ(f.read_all(3), c.read);
        if (c.write) EXPECT_EQ(f.write(c.write), c.write_ret);
      }
      // Cases with no write, or a refused one, expect the initial value unchanged.
      EXPECT_EQ(value_of(c, v), c.stored);
      debugfs_remove(d);
    }
    mntput(m);
  });
}

// Booleans, raw blobs and u32 arrays, each created at the debugfs root and all removed together at
// the end.
TEST(DebugfsValueFiles, BoolBlobAndArray) {
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    bool flag = false;
    dentry *b = debugfs_create_bool("flag", 0644, nullptr, &flag);
    ASSERT_NE(b, nullptr);
    {
      open_debugfs_file f(m, b);
      // A false flag reads as "N\n" and a true one as "Y\n".
      EXPECT_EQ(f.read_all(1), "N\n");
      // "on" counts as true, and the whole length is returned.
      EXPECT_EQ(f.write("on"), 2);
      EXPECT_TRUE(flag);
      EXPECT_EQ(f.read_all(), "Y\n");
      EXPECT_EQ(f.write("maybe"), 5) << "an unparsable text is ignored";
      EXPECT_TRUE(flag);
      // Forty zeros are taken whole, 40 is returned, and the text counts as false.
      EXPECT_EQ(f.write(std::string(40, '0')), 40);
      EXPECT_FALSE(flag);
    }
    // The same variable again, this time with mode 0444.
    dentry *bro = debugfs_create_bool("flag_ro", 0444, nullptr, &flag);
    {
      open_debugfs_file f(m, bro);
      // The refusal here is -EINVAL, not the -EACCES that the read-only value files give in the
      // table.
      EXPECT_EQ(f.write("1"), -EINVAL) << "no write routine";
    }

    // The NUL in the middle is data: the blob reads as its 4 raw bytes, so the expected string is
    // built with an explicit length.
    char bytes[] = {'a', 'b', 0, 'c'};
    debugfs_blob_wrapper blob = {bytes, 4};
    dentry *bl = debugfs_create_blob("blob", 0444, nullptr, &blob);
    {
      open_debugfs_file f(m, bl);
      EXPECT_EQ(f.read_all(3), std::string("ab\0c", 4));
    }

    u32 nums[] = {1, 22, 333};
    // Numbers are separated by single spaces and end in one newline: 1, 22 and 333 give "1 22
    // 333\n", 9 bytes. A count of 0 gives an empty text with no newline, and the widest u32 values
    // print in full.
    dentry *arr = debugfs_create_u32_array("array", 0444, nullptr, nums, 3);
    dentry *empty = debugfs_create_u32_array("empty", 0444, nullptr, nums, 0);
    u32 big[] = {4294967295u, 4294967295u};
    dentry *wide = debugfs_create_u32_array("wide", 0444, nullptr, big, 2);
    {
      open_debugfs_file f(m, arr);
      std::string text = f.read_all(4);
      EXPECT_EQ(text, "1 22 333\n");
      EXPECT_EQ(text.size(), 9u);
      open_debugfs_file g(m, empty);
      EXPECT_EQ(g.read_all(), "");
      open_debugfs_file h(m, wide);
      EXPECT_EQ(h.read_all(), "4294967295 4294967295\n");
    }
    // Each file, including the read-only bool on the same variable, is removed before the mount is
    // dropped.
    for (dentry *d : {b, bro, bl, arr, empty, wide}) debugfs_remove(d);
    mntput(m);
  });
}

TEST(DebugfsValueFiles, RegisterSet) {
  // A 16-byte register bank is reached through the window, and CTRL at offset 0 and STATUS at
  // offset 8 are filled with 4-byte writes before the environment runs.
  host::register_bank regs(16);
  host::mmio_window win(0x10000000, 16, &regs);
  regs.write(0, 0xdeadbeef, 4);
  regs.write(8, 0x42, 4);
  // Offsets are relative to the set's base, win.addr(); the 2 in the set is the number of entries
  // in this list.
  static const debugfs_reg32 list[] = {{"CTRL", 0}, {"STATUS", 8}};
  debugfs_regset32 set = {list, 2, win.addr()};
  debugfs_env e;
  e.run([&] {
    vfsmount *m = debugfs_env::mount();
    dentry *d = debugfs_create_regset32("regs", 0444, nullptr, &set);
    ASSERT_NE(d, nullptr);
    {
      open_debugfs_file f(m, d);
      // Each register prints as its name, " = 0x" and eight hex digits, so 0x42 shows as
      // 0x00000042.
      EXPECT_EQ(f.read_all(), "CTRL = 0xdeadbeef\nSTATUS = 0x00000042\n");
    }
    debugfs_remove(d);
    mntput(m);
  });
}

// A file made with no operations gets the no-op table; a file made unsafe keeps the owner's table
// itself, with no proxy.
TEST(DebugfsFiles, NoopAndUnsafe) {
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    dentry *n = debugfs_create_file("noop", 0644, nullptr, nullptr, nullptr);
    {
      open_debugfs_file f(m, n);
      // The no-op file reads as nothing, and a write reports its full length, 9 for "discarded".
      EXPECT_EQ(f.read_all(), "");
      EXPECT_EQ(f.write("discarded"), 9);
    }
    // The owner's read is not called in this test; only the installed table is compared.
    static const file_operations owner_fops = {.read = [](file *, char *, size_t, loff_t *) -> ssize_t { return -42; },
                                               .open = simple_open};
    dentry *u = debugfs_create_file_unsafe("unsafe", 0444, nullptr, nullptr, &owner_fops);
    {
      open_debugfs_file f(m, u);
      EXPECT_EQ(f.f->f_op, &owner_fops) << "the owner's table replaces the open proxy";
    }
    debugfs_remove(n);
    debugfs_remove(u);
    mntput(m);
  });
}

// An owner whose read can be held inside the owner's routine.
struct slow_owner {
  // entered is completed by the read once it holds; leave is what the held read waits on before
  // finishing.
  completion entered, leave;
  // Counts calls of slow_release.
  int releases = 0;
  // slow_read blocks only while this is true; it is set after the open, so only the reader
  // thread's read blocks.
  bool hold = false;
  // Events appended by the read and the remover, compared as a whole at the end.
  std::vector<std::string> log;
};
// A global because the file operations are plain functions with no context; it points at the
// test's local owner while that test runs and is cleared at its end.
slow_owner *owner;

// Logs its start and, when holding, signals entered and waits for leave; it then logs its end and
// returns the one byte 'x'.
ssize_t slow_read(file *, char *buf, size_t, loff_t *) {
  owner->log.push_back("read start");
  if (owner->hold) {
    complete(&owner->entered);
    wait_for_completion(&owner->leave);
  }
  owner->log.push_back("read end");
  buf[0] = 'x';
  return 1;
}
int slow_release(inode *, file *) {
  owner->releases++;
  return 0;
}
const file_operations slow_fops = {.read = slow_read, .open = simple_open, .release = slow_release};

// The file is opened in one run; then a reader thread blocks inside the owner's read while a
// remover thread calls debugfs_remove, and the log shows that the removal did not return until the
// read left.
TEST(DebugfsFullProxy, RemovalWaitsForARunningReadThenReadsFail) {
  debugfs_env e;
  slow_owner o;
  owner = &o;
  init_completion(&o.entered);
  init_completion(&o.leave);
  vfsmount *m = nullptr;
  dentry *d = nullptr;
  open_debugfs_file *of = nullptr;
  e.run([&] {
    m = debugfs_env::mount();
    d = debugfs_create_file("slow", 0444, nullptr, nullptr, &slow_fops);
    ASSERT_NE(d, nullptr);
    // Allocated with new so the open file outlives this lambda and can be used by the threads and
    // the later run; deleting it closes the file.
    of = new open_debugfs_file(m, d);
    ASSERT_EQ(of->error(), 0);
    // The open file carries a proxy table of its own, not the owner's.
    EXPECT_NE(of->f->f_op, &slow_fops) << "a per-open proxy table";
  });
  o.hold = true;
  bool read_done = false, removed = false;
  auto &h = e.env.w.h;
  h.spawn("reader", [&] {
    char c;
    loff_t pos = 0;
    // Blocks inside slow_read until leave is completed, then gets 1 byte.
    EXPECT_EQ(of->read(&c, 1, &pos), 1);
    read_done = true;
  });
  h.spawn("remover", [&] {
    // Waits until the reader is inside slow_read before removing.
    wait_for_completion(&o.entered);
    o.log.push_back("remove");
    debugfs_remove(d);
    o.log.push_back("removed");
    removed = true;
  });
  // Runs until the remover has logged "remove", so debugfs_remove is being called while the read
  // still holds.
  EXPECT_TRUE(e.env.w.run_until([&] { return !o.log.empty() && o.log.back() == "remove"; }));
  // Allows 20 ms more, so a removal that did not wait for the read would have returned by now.
  h.run_for(20 * MS);
  EXPECT_FALSE(removed) << "debugfs_remove returned while the read ran";
  // Releases the read; only after this can the removal finish.
  complete(&o.leave);
  EXPECT_TRUE(e.env.w.run_until([&] { return removed && read_done; }));
  // "remove" between the read's start and end, with "removed" after the end, shows that the
  // removal waited for the read.
  EXPECT_EQ(o.log, (std::vector<std::string>{"read start", "remove", "read end", "removed"}));
  o.hold = false;
  e.run([&] {
    char c;
    loff_t pos = 0;
    // After the removal the read fails with -EIO without calling the owner, so the log stays at 4
    // entries.
    EXPECT_EQ(of->read(&c, 1, &pos), -EIO);
    EXPECT_EQ(o.log.size(), 4u) << "the owner's read is not reached";
    // Opening the removed file again fails.
    open_debugfs_file again(m, d);
    EXPECT_EQ(again.error(), -ENOENT);
    // Closing after the removal still reaches the owner's release, exactly once.
    delete of;
    EXPECT_EQ(o.releases, 1) << "closing still calls the owner's release";
    mntput(m);
  });
  owner = nullptr;
}

// The table that replacing_open installs into the file; it is a global because the open routine
// gets no context.
const file_operations *replacement;
int replacing_open(inode *, file *f) {
  // The table set here during the owner's open is the f_op the test then finds on the file.
  f->f_op = replacement;
  return 0;
}
// Its error reaches the opener unchanged.
int failing_open(inode *, file *) { return -EPERM; }

// An owner's open can fail, and its error comes back from the open; or it can install its own
// table, which then stays on the file in place of the proxy.
TEST(DebugfsFullProxy, OwnerOpenFailsOrReplacesTheTable) {
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    // plain has no open of its own, only the read that the other two tables share.
    static const file_operations plain = {.read = [](file *, char *, size_t, loff_t *) -> ssize_t { return 0; }};
    replacement = &plain;
    static const file_operations replacing = {.read = plain.read, .open = replacing_open};
    static const file_operations failing = {.read = plain.read, .open = failing_open};
    dentry *r = debugfs_create_file("replacing", 0444, nullptr, nullptr, &replacing);
    dentry *fl = debugfs_create_file("failing", 0444, nullptr, nullptr, &failing);
    {
      open_debugfs_file f(m, r);
      EXPECT_EQ(f.error(), 0);
      EXPECT_EQ(f.f->f_op, &plain) << "the open succeeds without protection";
      open_debugfs_file g(m, fl);
      EXPECT_EQ(g.error(), -EPERM);
    }
    debugfs_remove(r);
    debugfs_remove(fl);
    mntput(m);
  });
}

// The boot's users: the page-fault tunable and the sleep histogram at the
// debugfs root.
TEST(DebugfsUsers, FaultAroundBytesAndSleepTime) {
  // Registers the two boot entries at the debugfs root, then checks their modes, their contents,
  // and the tunable's rounding and range.
  debugfs_env e;
  e.run([] {
    vfsmount *m = debugfs_env::mount();
    // Set before registering so the first read shows 65536.
    fault_around_bytes = 65536;
    EXPECT_EQ(fault_around_debugfs(), 0);
    EXPECT_EQ(tk_debug_sleep_time_init(), 0);
    dentry *fa = nullptr, *st = nullptr;
    // lookup_one_len expects the parent's inode to be locked; 18 and 10 are the byte lengths of
    // "fault_around_bytes" and "sleep_time".
    inode_lock(d_inode(m->root));
    fa = lookup_one_len("fault_around_bytes", m->root, 18);
    st = lookup_one_len("sleep_time", m->root, 10);
    inode_unlock(d_inode(m->root));
    // Both lookups must give positive entries, or the registrations made nothing.
    ASSERT_TRUE(fa->d_inode && st->d_inode);
    EXPECT_EQ(fa->d_inode->i_mode, S_IFREG | 0644);
    EXPECT_EQ(st->d_inode->i_mode, S_IFREG | 0444);
    {
      open_debugfs_file f(m, fa);
      EXPECT_EQ(f.read_all(), "65536\n");
      // The value is stored rounded down: 5000 becomes 4096 here, and 70000 below reads back as
      // 65536.
      EXPECT_EQ(f.write("5000"), 4);
      EXPECT_EQ(fault_around_bytes, 4096u);
      EXPECT_EQ(f.write("4198400"), -EINVAL);  // 0x401000: more than 1024 pages
      EXPECT_EQ(fault_around_bytes, 4096u);
      EXPECT_EQ(f.write("70000"), 5);
      EXPECT_EQ(f.read_all(), "65536\n");
    }
    // Bin 2 prints as the row "2 - 4"; bins holding zero print no row, so this is the only row
    // after the two header lines.
    sleep_time_bin[2] = 3;
    {
      open_debugfs_file f(m, st, O_RDONLY);
      EXPECT_EQ(f.read_all(7),
                "      time (secs)        count\n"
                "------------------------------\n"
                "         2 - 4             3\n");
    }
    // Reset so that later code sees an empty histogram.
    sleep_time_bin[2] = 0;
    debugfs_remove(fa);
    debugfs_remove(st);
    // Drops the references that lookup_one_len took, after the entries are removed.
    dput(fa);
    dput(st);
    mntput(m);
  });
}

}  // namespace
