// Test scaffolding for the credential code on the host port: boots the
// credential and per-user caches, makes the test body's thread a task that
// acts as root with every capability, and checks on the way out that every
// record went back (the boot records' counts are as they were).
#pragma once

#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/slab.h>

namespace varnu {
extern kmem_cache *cred_jar;
extern kmem_cache *uid_cachep;
}  // namespace varnu

namespace varnu::test {

class CredTest : public ::testing::Test {
 protected:
  task_struct task{};
  task_struct *saved = nullptr;

  void SetUp() override {
    cred_placeholders = {};
    cred_init();
    uid_cache_init();
    saved = host::boot_head(0)->task;
    host::boot_head(0)->task = &task;
    task.pid = 100;
    std::strcpy(task.comm, "tester");
    cred *c = prepare_kernel_cred(nullptr);
    ASSERT_NE(c, nullptr);
    task.real_cred = c;
    task.cred = get_cred(c);
    atomic_inc(&c->user->processes);
  }

  void TearDown() override {
    if (task.real_cred) {
      atomic_dec(&task.real_cred->user->processes);
      exit_creds(&task);
    }
    host::rcu_grace_period();
    host::boot_head(0)->task = saved;
    EXPECT_EQ(atomic_read(&init_cred.usage), 3);
    EXPECT_EQ(atomic_read(&init_groups.usage), 2);
    EXPECT_EQ(atomic_read(&root_user.__count), 1);
    EXPECT_EQ(atomic_read(&root_user.processes), 1);
    hlist_del_init(&root_user.uidhash_node);
    kmem_cache_destroy(cred_jar);
    kmem_cache_destroy(uid_cachep);
    cred_placeholders = {};
  }

  // Makes the current task act with these ids and capability sets (a
  // commit of prepared credentials).
  void become(uid_t uid, kernel_cap_t caps) {
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    user_account *u = alloc_uid(KUIDT_INIT(uid));
    ASSERT_NE(u, nullptr);
    free_uid(n->user);
    n->user = u;
    n->uid = n->euid = n->suid = n->fsuid = KUIDT_INIT(uid);
    n->gid = n->egid = n->sgid = n->fsgid = KGIDT_INIT(uid);
    n->cap_permitted = n->cap_effective = caps;
    n->cap_inheritable = n->cap_ambient = __cap_empty_set;
    commit_creds(n);
  }
};

constexpr kernel_cap_t caps_of(std::initializer_list<int> list) {
  kernel_cap_t c = __cap_empty_set;
  for (int cap : list) cap_raise(c, cap);
  return c;
}

}  // namespace varnu::test
