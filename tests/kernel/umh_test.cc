// The user-mode helper on real workers and forked helper processes: the
// wait modes and their results, who the helper process's parent is, the
// request's cleanup in every case, disabled helpers, a caller killed while
// it waits, disabling while helpers start, the read holds on the disable
// level, module requests (name length, empty path, the concurrency bound
// and its runaway message) and the capability-mask files.  The helper's
// init callback stands in for the program: it returns the "exec" result,
// or exits with a status, before any exec.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "host/wait_undefs.h"

#include <varnu/async.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/kmod.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/task.h>
#include <varnu/sysctl.h>
#include <varnu/umh.h>

#include "wq_harness.h"

namespace varnu {
int proc_cap_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
}

namespace {

using namespace varnu;
using namespace varnu::test;

char arg0[] = "/sbin/helper";
char *helper_argv[] = {arg0, nullptr};
char env0[] = "HOME=/";
char *helper_envp[] = {env0, nullptr};

// What one request's callbacks saw.
struct req_log {
  int init_ret = 0;
  long exit_code = 0;  // non-zero: the helper exits with it from init
  bool gated = false;
  bool release = false;
  int inits = 0;
  int cleanups = 0;
  bool init_running = false;
  task_struct *parent = nullptr;
  kernel_cap_t bset{};
};

int init_fn(umh_request *info, cred *new_cred) {
  auto *l = static_cast<req_log *>(info->data);
  l->inits++;
  l->parent = current->real_parent;
  l->bset = new_cred->cap_bset;
  l->init_running = true;
  if (l->gated) wq_harness::task_wait([l] { return READ_ONCE(l->release); });
  if (l->exit_code) {
    // As the program would: it runs with the new credentials, then exits.
    commit_creds(new_cred);
    do_exit(l->exit_code);
  }
  return l->init_ret;
}

void cleanup_fn(umh_request *info) { static_cast<req_log *>(info->data)->cleanups++; }

int submit(req_log *l, int wait, const char *path = arg0) {
  umh_request *info = call_usermodehelper_setup(path, helper_argv, helper_envp, GFP_KERNEL, init_fn, cleanup_fn, l);
  if (!info) return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

class Umh : public ::testing::Test {
 protected:
  host::machine m{5};
  wq_harness w{m};
  void SetUp() override {
    ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_ENABLED); }));
  }
  void TearDown() override {
    ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_DISABLED); }));
  }
  // Runs fn in a task; its result.
  template <typename F>
  long in_task(F fn, u64 ms = 2000) {
    long r = 0x7eadbeef;
    EXPECT_TRUE(w.in_task([&] { r = fn(); }, ms));
    return r;
  }
};

struct mode_case {
  const char *what;
  int wait;
  int init_ret;
  long exit_code;
  int want;
  bool worker_is_parent;  // else the worker's parent (kthreadd) is
};
constexpr mode_case mode_cases[] = {
    {"exec result", UMH_WAIT_EXEC, -ENOEXEC, 0, -ENOEXEC, false},
    {"exec result, killable", UMH_WAIT_EXEC | UMH_KILLABLE, -ENOENT, 0, -ENOENT, false},
    {"exit: the failed exec's error stays", UMH_WAIT_PROC, -ENOENT, 0, -ENOENT, true},
    {"exit status 1 is wait status 256", UMH_WAIT_PROC, 0, 256, 256, true},
    {"exit, killable", UMH_WAIT_PROC | UMH_KILLABLE, 0, 256, 256, true},
    {"no wait", UMH_NO_WAIT, -ENOEXEC, 0, 0, false},
};

TEST_F(Umh, WaitModesAndTheirResults) {
  for (const mode_case &c : mode_cases) {
    SCOPED_TRACE(c.what);
    req_log l{.init_ret = c.init_ret, .exit_code = c.exit_code};
    EXPECT_EQ(in_task([&] { return submit(&l, c.wait); }), c.want);
    // The request is freed exactly once, by whichever side finished last.
    ASSERT_TRUE(w.run_until([&] { return l.cleanups == 1; }));
    w.h.run_for(10 * MS);
    EXPECT_EQ(l.cleanups, 1);
    EXPECT_EQ(l.inits, 1);
    ASSERT_NE(l.parent, nullptr);
    EXPECT_EQ((l.parent->flags & PF_WQ_WORKER) != 0, c.worker_is_parent);
    if (!c.worker_is_parent) EXPECT_EQ(l.parent, kthreadd_task);
    // The helper has the kernel's full bounding set (the masks are full).
    EXPECT_EQ(l.bset.cap[0], CAP_FULL_SET.cap[0]);
    EXPECT_EQ(l.bset.cap[1], CAP_FULL_SET.cap[1]);
  }
}

TEST_F(Umh, RefusalsStillRunTheCleanup) {
  req_log l;
  EXPECT_EQ(in_task([&] { return submit(&l, UMH_WAIT_PROC, nullptr); }), -EINVAL);
  EXPECT_EQ(l.cleanups, 1);
  ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_DISABLED); }));
  for (int mode : {UMH_NO_WAIT, UMH_WAIT_EXEC, UMH_WAIT_PROC}) {
    req_log d;
    EXPECT_EQ(in_task([&] { return submit(&d, mode); }), -EBUSY);
    EXPECT_EQ(d.cleanups, 1);
    EXPECT_EQ(d.inits, 0);
  }
  // Disabling with nothing running succeeds at once; level 0 is refused.
  EXPECT_EQ(in_task([] { return __usermodehelper_disable(UMH_DISABLED); }), 0);
  EXPECT_EQ(in_task([] { return __usermodehelper_disable(UMH_ENABLED); }), -EINVAL);
  EXPECT_EQ(in_task([] { return call_usermodehelper(nullptr, helper_argv, helper_envp, UMH_WAIT_EXEC); }), -EINVAL);
}

TEST_F(Umh, KilledCallerLeavesTheRequestToTheHelper) {
  for (int mode : {UMH_WAIT_EXEC | UMH_KILLABLE, UMH_WAIT_PROC | UMH_KILLABLE}) {
    SCOPED_TRACE(mode);
    req_log l{.init_ret = -ENOEXEC, .gated = true};
    long ret = 0;
    bool returned = false;
    ktask *k = w.h.spawn("caller", [&] {
      ret = submit(&l, mode);
      returned = true;
    }, -1, false);
    init_sigpending(&k->t.pending);
    wake_up_new_task(&k->t);
    ASSERT_TRUE(w.run_until([&] { return l.init_running; }));
    w.h.run_for(10 * MS);
    EXPECT_FALSE(returned);
    // A fatal signal ends the wait; the helper side still owns the request.
    sigaddset(&k->t.pending.signal, SIGKILL);
    set_tsk_thread_flag(&k->t, TIF_SIGPENDING);
    wake_up_process(&k->t);
    ASSERT_TRUE(w.run_until([&] { return returned; }));
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_EQ(l.cleanups, 0);
    l.release = true;
    ASSERT_TRUE(w.run_until([&] { return l.cleanups == 1; }));
    w.h.run_for(10 * MS);
    EXPECT_EQ(l.cleanups, 1);
  }
}

TEST_F(Umh, DisablingWaitsForHelpersBeingStarted) {
  // A helper still starting after five seconds: helpers are enabled again.
  req_log slow{.init_ret = -ENOEXEC, .gated = true};
  bool submitted = false;
  w.h.spawn("caller", [&] {
    submit(&slow, UMH_WAIT_EXEC);
    submitted = true;
  });
  ASSERT_TRUE(w.run_until([&] { return slow.init_running; }));
  long disable = 1;
  bool disabled = false;
  w.h.spawn("disable", [&] {
    disable = __usermodehelper_disable(UMH_DISABLED);
    disabled = true;
  });
  w.h.run_for(4900 * MS);
  EXPECT_FALSE(disabled);
  // Meanwhile new helpers are refused.
  req_log refused;
  EXPECT_EQ(in_task([&] { return submit(&refused, UMH_WAIT_EXEC); }), -EBUSY);
  ASSERT_TRUE(w.run_until([&] { return disabled; }, 1000));
  EXPECT_EQ(disable, -EAGAIN);
  req_log again{.init_ret = -ENOEXEC};
  EXPECT_EQ(in_task([&] { return submit(&again, UMH_WAIT_EXEC); }), -ENOEXEC);

  // One that finishes in time: disabling succeeds when it does.
  disabled = false;
  w.h.spawn("disable", [&] {
    disable = __usermodehelper_disable(UMH_DISABLED);
    disabled = true;
  });
  w.h.run_for(1000 * MS);
  EXPECT_FALSE(disabled);
  slow.release = true;
  ASSERT_TRUE(w.run_until([&] { return disabled && submitted; }));
  EXPECT_EQ(disable, 0);
}

TEST_F(Umh, ReadHoldsFollowTheDisableLevel) {
  EXPECT_EQ(in_task([] { return usermodehelper_read_lock_wait(-1); }), -EINVAL);
  EXPECT_EQ(in_task([] {
              const int r = usermodehelper_read_trylock();
              if (!r) usermodehelper_read_unlock();
              return r;
            }),
            0);
  EXPECT_EQ(in_task([] {
              const long r = usermodehelper_read_lock_wait(100);
              if (r) usermodehelper_read_unlock();
              return r;
            }),
            100);

  // Disabled: the try fails at once, the timed wait runs out without the
  // hold (a writer can take the level afterwards).
  ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_DISABLED); }));
  EXPECT_EQ(in_task([] { return usermodehelper_read_trylock(); }), -EAGAIN);
  EXPECT_EQ(in_task([] { return usermodehelper_read_lock_wait(20); }), 0);

  // Freezing: readers sleep until the level drops to 0.
  ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_FREEZING); }));
  long tried = 1, waited = 0;
  bool try_done = false, wait_done = false;
  w.h.spawn("try", [&] {
    tried = usermodehelper_read_trylock();
    if (!tried) usermodehelper_read_unlock();
    try_done = true;
  });
  w.h.spawn("wait", [&] {
    waited = usermodehelper_read_lock_wait(5000);
    if (waited) usermodehelper_read_unlock();
    wait_done = true;
  });
  w.h.run_for(100 * MS);
  EXPECT_FALSE(try_done || wait_done);
  ASSERT_TRUE(w.in_task([] { __usermodehelper_set_disable_depth(UMH_ENABLED); }));
  ASSERT_TRUE(w.run_until([&] { return try_done && wait_done; }));
  EXPECT_EQ(tried, 0);
  EXPECT_GT(waited, 0);
  EXPECT_LT(waited, 5000);
}

// --- Module requests ---------------------------------------------------------------------

// Runs fn in a task; its result.
template <typename F>
long in_task_result(wq_harness &w, F fn) {
  long r = 0x7eadbeef;
  EXPECT_TRUE(w.in_task([&] { r = fn(); }));
  return r;
}

int count_runaway_messages() {
  int n = 0;
  for (const auto &r : host::printk_log())
    if (r.text.find("request_module: runaway loop modprobe") != std::string::npos) n++;
  return n;
}

TEST(Kmod, NameLengthAndEmptyPath) {
  host::machine m(2);
  wq_harness w(m);
  // Helpers are disabled (as at boot): a request that got as far as
  // starting modprobe says -EBUSY.
  const std::string n59(59, 'm'), n60(60, 'm');
  long r59 = 0, r60 = 0, empty = 1;
  ASSERT_TRUE(w.in_task([&] {
    r59 = request_module("%s", n59.c_str());
    r60 = request_module("%s", n60.c_str());
    char saved[KMOD_PATH_LEN];
    ::strcpy(saved, modprobe_path);
    modprobe_path[0] = '\0';
    empty = request_module("%s", "anything");
    ::strcpy(modprobe_path, saved);
  }));
  EXPECT_EQ(r59, -EBUSY);
  EXPECT_EQ(r60, -ENAMETOOLONG);
  EXPECT_EQ(empty, 0);
  EXPECT_STREQ(modprobe_path, "/sbin/modprobe");
}

TEST(Kmod, SynchronousRequestFromAnAsynchronousCallWarnsOnce) {
  host::machine m(2);
  wq_harness w(m);
  (void)host::take_warnings();
  static long results[3];
  ASSERT_TRUE(w.in_task([] {
    async_schedule([](void *, async_cookie_t) { results[0] = request_module("%s", "a"); }, nullptr);
    async_schedule([](void *, async_cookie_t) { results[1] = request_module_nowait("%s", "b"); }, nullptr);
    async_synchronize_full();
    async_schedule([](void *, async_cookie_t) { results[2] = request_module("%s", "c"); }, nullptr);
    async_synchronize_full();
  }));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  for (long r : results) EXPECT_EQ(r, -EBUSY);
}

// Half the thread limit, at most 50, may run at once; the refusal is
// reported five times in the system's life.  (Holds the program's only
// runaway messages: keep it the only test that makes them.)
TEST(Kmod, ConcurrentRequestsAreBounded) {
  host::machine m(4);
  wq_harness w(m);
  host::printk_clear();
  const int saved_max_threads = max_threads;
  for (int limit_threads : {6, 1000}) {
    SCOPED_TRACE(limit_threads);
    const int bound = std::min(limit_threads / 2, 50);
    // Requests block in their first allocation (the argument array) until
    // released, so that `bound` of them are in flight at once.
    static bool release;
    static int blocked;
    release = false;
    blocked = 0;
    host::set_alloc_hook([](size_t size) {
      if (size == 5 * sizeof(char *) && (current->flags & PF_WQ_WORKER) == 0) {
        blocked++;
        wq_harness::task_wait([] { return READ_ONCE(release); });
      }
      return true;
    });
    max_threads = limit_threads;
    std::vector<long> results(static_cast<size_t>(bound) + 1, 1);
    int done = 0;
    for (int i = 0; i < bound; i++)
      w.h.spawn("req", [&, i] {
        results[static_cast<size_t>(i)] = request_module("mod-%d", i);
        done++;
      });
    ASSERT_TRUE(w.run_until([&] { return blocked == bound; }));
    EXPECT_EQ(in_task_result(w, [] { return request_module("%s", "one-too-many"); }), -ENOMEM);
    EXPECT_EQ(blocked, bound);
    release = true;
    ASSERT_TRUE(w.run_until([&] { return done == bound; }));
    for (int i = 0; i < bound; i++) EXPECT_EQ(results[static_cast<size_t>(i)], -EBUSY);
    host::set_alloc_hook({});
    EXPECT_TRUE(host::printk_contains_at_level(3, "request_module: runaway loop modprobe one-too-many\n"));
  }
  EXPECT_EQ(count_runaway_messages(), 2);

  // No request may run: every one is refused, the message only five times.
  max_threads = 0;
  for (int i = 0; i < 5; i++) EXPECT_EQ(in_task_result(w, [] { return request_module("%s", "loop"); }), -ENOMEM);
  EXPECT_EQ(count_runaway_messages(), 5);
  max_threads = saved_max_threads;
}

}  // namespace
