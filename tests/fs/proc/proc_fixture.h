// The proc filesystem on the host: a proc superblock on the file-system
// fixture's superblock, user memory for reads, and helpers for warnings
// and listings.  Shared by the proc test programs.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "fs/proc/internal.h"

namespace varnu {
void proc_reset_for_test();
}

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::sched_harness;

// The inode-number pool's layers come from the id allocator's cache.
class idr_env : public testing::Environment {
 public:
  void SetUp() override { idr_init_cache(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new idr_env);

constexpr u32 UBUF = 0x100000;
constexpr u32 ULEN = 0x10000;

// Everything the printk capture and the warnings got since the last call.
std::vector<std::string> warnings_text() {
  std::vector<std::string> out;
  size_t n = host::take_warnings().size();
  for (const auto &r : host::printk_log())
    if (!r.text.empty()) out.push_back(r.text);
  host::printk_clear();
  if (!n) out.clear();
  return out;
}

bool warned(const std::string &text) {
  auto w = warnings_text();
  for (auto &s : w)
    if (s.find(text) != std::string::npos) return true;
  return false;
}

// A proc superblock on the file-system fixture's superblock, with the
// current task's user memory mapped for reads.
class proc_env {
 public:
  // pns: the superblock's pid namespace (the fixture's own by default).
  explicit proc_env(bool own_task = true, pid_namespace *pns = nullptr) : env(own_task) {
    proc_init_inodecache();
    init_rwsem(&env.sb.s_umount);
    env.sb.s_op = &proc_sops;
    env.sb.s_fs_info = pns ? pns : &ns;
    host::printk_clear();
    EXPECT_EQ(proc_fill_super(&env.sb, nullptr, 0), 0);
    root = env.sb.s_root;
    us.map(UBUF, ULEN);
  }
  ~proc_env() {
    // As the superblock's end does: the "self" and "thread-self" dentries
    // the namespace holds.
    auto *pns = static_cast<pid_namespace *>(env.sb.s_fs_info);
    if (pns->proc_self) dput(pns->proc_self);
    if (pns->proc_thread_self) dput(pns->proc_thread_self);
    pns->proc_self = pns->proc_thread_self = nullptr;
    down_write(&env.sb.s_umount);
    shrink_dcache_for_umount(&env.sb);
    up_write(&env.sb.s_umount);
    env.sb.s_root = nullptr;
    EXPECT_EQ(atomic_read(&proc_root.count), 1);
    EXPECT_TRUE(rb_empty_root(&proc_root.subdir)) << "entries left registered";
    host::rcu_grace_period();
    proc_reset_for_test();
  }

  // The child `name` of directory `dir` through its lookup, or none.
  dentry *lookup(dentry *dir, const char *name) {
    qstr q{};
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = static_cast<u32>(std::strlen(name));
    // Hashed as a path walk hashes it, so the dentry cache finds it again.
    q.hash = full_name_hash(dir, name, q.len);
    dentry *d = d_alloc(dir, &q);
    inode *di = d_inode(dir);
    dentry *r = di->i_op->lookup(di, d, 0);
    if (IS_ERR(r) || !d_inode(d)) {
      dput(d);
      return nullptr;
    }
    return d;
  }

  struct open_file {
    file f{};
    int open_result = 0;
  };
  // Opens the entry behind d as the VFS would.
  void open(open_file &of, dentry *d) {
    of.f.f_path.dentry = d;
    of.f.f_inode = d_inode(d);
    of.f.f_op = d_inode(d)->i_fop;
    of.f.f_mode = FMODE_READ;
    of.open_result = of.f.f_op->open ? of.f.f_op->open(d_inode(d), &of.f) : 0;
  }
  void close(open_file &of) {
    if (of.f.f_op->release) of.f.f_op->release(of.f.f_inode, &of.f);
  }

  std::string read(file *f, size_t n = ULEN) {
    host::user_thread_scope s(us);
    ssize_t r = f->f_op->read(f, reinterpret_cast<char *>(UBUF), n, &f->f_pos);
    if (r < 0) return "error " + std::to_string(r);
    std::string t(r, '\0');
    us.peek(UBUF, t.data(), r);
    return t;
  }

  varnu::test::fs_env env;
  pid_namespace ns{};
  dentry *root = nullptr;
  host::user_space us;
};

// Collects a directory listing; stops (refuses) after `limit` names.
struct listing {
  dir_context ctx{};
  std::vector<std::string> names;
  std::vector<u64> inos;
  size_t limit = ~size_t{0};
  listing() { ctx.actor = actor; }
  static int actor(dir_context *c, const char *name, int len, loff_t, u64 ino, unsigned) {
    auto *l = reinterpret_cast<listing *>(c);
    if (l->names.size() >= l->limit) return 1;
    l->names.emplace_back(name, len);
    l->inos.push_back(ino);
    return 0;
  }
};

}  // namespace
