// Capabilities: the checks on the current task and on others with the
// record of privilege use, the capget version probe and record counts,
// the capset rules as a table, the common rule for changing another
// task's priority, and the capability sets after a uid change.
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/sys.h>

#include "cred_fixture.h"
#include "kernel/pid_env.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// HDR and DATA fall inside the one two-page mapping that SetUp makes from 0x10000 to 0x12000, so
// header and data pointers are both readable and writable unless a case passes RO or NONE.
constexpr u32 HDR = 0x10000;
constexpr u32 DATA = 0x11000;
constexpr u32 RO = 0x12000;  // read-only page
constexpr u32 NONE = 0x40000;  // unmapped

class Caps : public CredTest {
 protected:
  host::user_space us;
  // A second task whose credentials SetUp builds: effective {CAP_KILL}, permitted {CAP_KILL, 33},
  // inheritable {CAP_CHOWN, 36}; the capget, ptracer, file and priority checks below all rely on
  // these sets.
  task_struct other{};
  std::unique_ptr<varnu::host::pid_env> pids;
  void SetUp() override {
    CredTest::SetUp();
    us.map(HDR, 0x2000);
    us.map(RO, 0x1000, host::user_read);
    other.pid = 200;
    std::strcpy(other.comm, "other");
    cred *c = prepare_kernel_cred(nullptr);
    c->cap_effective = caps_of({CAP_KILL});
    c->cap_permitted = caps_of({CAP_KILL, 33});
    c->cap_inheritable = caps_of({CAP_CHOWN, 36});
    // real_cred keeps the reference from prepare_kernel_cred and cred takes its own through
    // get_cred; TearDown hands both back through exit_creds.
    other.real_cred = c;
    other.cred = get_cred(c);
    pids = std::make_unique<varnu::host::pid_env>();
    // Pid 100 for the caller is what the "caller's own pid" cases in the capget and capset tests
    // use.
    EXPECT_EQ(pids->give(current, 100), 100);
    EXPECT_EQ(pids->give(&other, 200), 200);
  }
  void TearDown() override {
    pids.reset();
    exit_creds(&other);
    CredTest::TearDown();
  }
  // Writes version and pid into user memory and returns that user address as the header pointer,
  // so the system call reads the header through the emulated user space.
  cap_user_header_t header(u32 version, s32 pid, u32 at = HDR) {
    __user_cap_header_struct h{version, pid};
    us.poke(at, &h, sizeof h);
    return reinterpret_cast<cap_user_header_t>(at);
  }
  // capget and capset write their preferred version into the header's first word, so this is how a
  // test sees the written-back version.
  u32 version_at(u32 at = HDR) {
    u32 v;
    us.peek(at, &v, 4);
    return v;
  }
  cap_user_data_t data(u32 at = DATA) { return reinterpret_cast<cap_user_data_t>(at); }
  std::vector<u32> words(unsigned n) {
    std::vector<u32> v(n);
    us.peek(DATA, v.data(), n * 4);
    return v;
  }
  // Pads or cuts the request to six words, two records of three; fill_data({}) writes 24 zero
  // bytes.
  void fill_data(std::vector<u32> w) {
    w.resize(6);
    us.poke(DATA, w.data(), 24);
  }
};

TEST_F(Caps, CapgetVersionsAndRecords) {
  host::user_thread_scope scope(us);
  const u32 S = 0xEEEEEEEE;  // untouched words
  struct c {
    const char *what;
    u32 version;
    bool with_data;
    long ret;
    u32 version_after;
    // The seventh word, at DATA + 24, is a guard: it stays S in every case, so no version writes
    // past two records.
    std::vector<u32> out;  // effective, permitted, inheritable per record, then one more word
  };
  // Target pid 200 is `other`. Its first record is effective 0x20, permitted 0x20, inheritable
  // 0x01. Its second record is 0, 2 for capability 33, and 0x10 for 36. The 32-bit version fills
  // only the first record. An unknown version fails but still gets the current version written
  // back.
  const c cases[] = {
      {"probe without data", 0, false, 0, 0x20080522, {S, S, S, S, S, S, S}},
      {"unknown version with data", 0x12345678, true, -EINVAL, 0x20080522, {S, S, S, S, S, S, S}},
      {"32-bit version", 0x19980330, true, 0, 0x19980330, {0x20, 0x20, 0x01, S, S, S, S}},
      {"deprecated version", 0x20071026, true, 0, 0x20071026, {0x20, 0x20, 0x01, 0, 2, 0x10, S}},
      {"current version", 0x20080522, true, 0, 0x20080522, {0x20, 0x20, 0x01, 0, 2, 0x10, S}},
      {"known version without data", 0x20080522, false, 0, 0x20080522, {S, S, S, S, S, S, S}},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    fill_data({S, S, S, S, S, S});
    // fill_data covers only 24 bytes, so the guard word is reset separately on each round.
    u32 s7 = S;
    us.poke(DATA + 24, &s7, 4);
    EXPECT_EQ(SyS_capget(header(k.version, 200), k.with_data ? data() : nullptr), k.ret);
    EXPECT_EQ(version_at(), k.version_after);
    EXPECT_EQ(words(7), k.out);
  }
  // Each older version is warned about once, with the caller's name.
  EXPECT_EQ(SyS_capget(header(0x19980330, 200), data()), 0);
  EXPECT_EQ(SyS_capget(header(0x20071026, 200), data()), 0);
  int legacy = 0, deprecated = 0;
  for (const auto &r : host::printk_log()) {
    if (r.text == "capability: warning: `tester' uses 32-bit capabilities (legacy support in use)\n") legacy++;
    if (r.text == "capability: warning: `tester' uses deprecated v2 capabilities in a way that may be insecure\n")
      deprecated++;
    // Every warning line must be at level 6.
    if (r.text.find("capability: warning") != std::string::npos) EXPECT_EQ(r.level, 6);
  }
  EXPECT_EQ(legacy, 1);
  EXPECT_EQ(deprecated, 1);

  // Faults on the header.
  EXPECT_EQ(SyS_capget(reinterpret_cast<cap_user_header_t>(NONE), data()), -EFAULT);
  // Version 7 is unknown. With the header on the read-only page, the result is -EFAULT, not the
  // -EINVAL an unknown version gets in the table.
  u32 bad[2] = {7, 0};
  us.poke(RO, bad, 8);
  EXPECT_EQ(SyS_capget(reinterpret_cast<cap_user_header_t>(RO), nullptr), -EFAULT)
      << "the preferred version cannot be written back";
  // The header is valid but the data pointer is unmapped, so the failure comes from writing the
  // records.
  EXPECT_EQ(SyS_capget(header(0x20080522, 200), data(NONE)), -EFAULT);
}

TEST_F(Caps, CapgetTargets) {
  host::user_thread_scope scope(us);
  struct c {
    const char *what;
    s32 pid;
    long ret;
    u32 effective0;
  };
  const c cases[] = {
      {"pid 0 is the caller", 0, 0, 0xFFFFFFFF},
      {"the caller's own pid", 100, 0, 0xFFFFFFFF},
      {"another task", 200, 0, 0x20},
      {"no such task", 300, -ESRCH, 0},
      {"negative pid", -1, -EINVAL, 0},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // Zeroed data lets the failing cases expect 0: a refused pid must leave the records unwritten.
    // The caller's first effective word reads all ones, while `other` shows the 0x20 from SetUp.
    fill_data({});
    EXPECT_EQ(SyS_capget(header(0x20080522, k.pid), data()), k.ret);
    EXPECT_EQ(words(1)[0], k.effective0);
  }
}

TEST_F(Caps, CapsetRules) {
  // P's second word is 0xA (capabilities 33 and 35); the requests below build on P.cap[0] and
  // P.cap[1].
  const kernel_cap_t P = caps_of({CAP_KILL, CAP_SETGID, CAP_SYS_NICE, 33, 35});
  struct c {
    const char *what;
    kernel_cap_t old_inheritable, bset, ambient;
    std::vector<u32> request;  // effective, permitted, inheritable records
    u32 version;
    long ret;
    kernel_cap_t effective, permitted, inheritable, ambient_after;
  };
  auto K = [](std::initializer_list<int> l) { return caps_of(l); };
  const kernel_cap_t full = CAP_FULL_SET;
  // Some example traces. Dropping CAP_KILL from permitted also drops it from effective and
  // ambient, yet inheritable {CAP_KILL, CAP_SETGID} survives because it was already inheritable.
  // Word 1 set to 0xFFFFFFC0 asks only for capabilities above 37; success with an empty effective
  // set shows those bits are masked before effective is checked against permitted. Under the
  // 32-bit version the 0xFF upper words are ignored.
  const c cases[] = {
      {"keep everything", K({}), full, K({}), {P.cap[0], P.cap[0], 0, P.cap[1], P.cap[1], 0}, 0x20080522, 0, P, P,
       K({})},
      {"drop a permitted one, also from ambient", K({CAP_KILL, CAP_SETGID}), full, K({CAP_KILL, CAP_SETGID}),
       {1u << CAP_SETGID, (1u << CAP_SETGID) | (1u << CAP_SYS_NICE), (1u << CAP_KILL) | (1u << CAP_SETGID), 0, 0, 0},
       0x20080522, 0, K({CAP_SETGID}), K({CAP_SETGID, CAP_SYS_NICE}), K({CAP_KILL, CAP_SETGID}), K({CAP_SETGID})},
      {"grow permitted", K({}), full, K({}), {0, P.cap[0] | (1u << CAP_SYS_ADMIN), 0, 0, P.cap[1], 0}, 0x20080522,
       -EPERM},
      {"effective beyond permitted", K({}), full, K({}), {1u << CAP_SYS_ADMIN, P.cap[0], 0, 0, P.cap[1], 0},
       0x20080522, -EPERM},
      {"inheritable within permitted", K({}), full, K({}), {0, P.cap[0], 1u << CAP_KILL, 0, P.cap[1], 1u << 1},
       0x20080522, 0, K({}), P, K({CAP_KILL, 33}), K({})},
      {"inheritable beyond permitted without CAP_SETPCAP", K({}), full, K({}), {0, P.cap[0], 1u << CAP_CHOWN, 0, 0, 0},
       0x20080522, -EPERM},
      {"inheritable beyond the bounding set", K({}), K({CAP_SETGID, CAP_SYS_NICE, 33, 35}), K({}),
       {0, P.cap[0], 1u << CAP_KILL, 0, 0, 0}, 0x20080522, -EPERM},
      {"upper bits above 37 dropped", K({}), full, K({}), {0, P.cap[0], 0, 0xFFFFFFC0u, P.cap[1] | 0xFFFFFFC0u, 0},
       0x20080522, 0, K({}), P, K({})},
      {"32-bit version: upper capabilities cleared", K({}), full, K({}), {P.cap[0], P.cap[0], 0, 0xFF, 0xFF, 0xFF},
       0x19980330, 0, caps_of({CAP_KILL, CAP_SETGID, CAP_SYS_NICE}), caps_of({CAP_KILL, CAP_SETGID, CAP_SYS_NICE}),
       K({})},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // Each round restarts from uid 1000 with P, then sets the old inheritable, bounding and
    // ambient sets through a committed cred before capset runs.
    become(1000, P);
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    n->cap_inheritable = k.old_inheritable;
    n->cap_bset = k.bset;
    n->cap_ambient = k.ambient;
    commit_creds(n);
    // On a refusal the same cred pointer must still be current, so a failed capset commits
    // nothing.
    const cred *before = current->cred;
    fill_data(k.request);
    host::user_thread_scope scope(us);
    EXPECT_EQ(sys_capset(header(k.version, 0), data()), k.ret);
    const cred *now = current_cred();
    if (k.ret) {
      EXPECT_EQ(now, before);
      continue;
    }
    EXPECT_TRUE(cap_equal(now->cap_effective, k.effective));
    EXPECT_TRUE(cap_equal(now->cap_permitted, k.permitted));
    EXPECT_TRUE(cap_equal(now->cap_inheritable, k.inheritable));
    EXPECT_TRUE(cap_equal(now->cap_ambient, k.ambient_after));
  }
}

TEST_F(Caps, CapsetOrderOfChecks) {
  host::user_thread_scope scope(us);
  // Another process: refused before the data is looked at.
  EXPECT_EQ(sys_capset(header(0x20080522, 200), data(NONE)), -EPERM);
  EXPECT_EQ(sys_capset(header(0x20080522, 100), data(NONE)), -EFAULT) << "its own pid is the caller";
  EXPECT_EQ(sys_capset(header(1, 0), data(NONE)), -EINVAL);
  // Even the refused version gets the preferred version written back.
  EXPECT_EQ(version_at(), 0x20080522u);
  EXPECT_EQ(sys_capset(reinterpret_cast<cap_user_header_t>(NONE), data()), -EFAULT);
  const cred *before = current->cred;
  fill_data({1, 1, 0, 0, 0, 0});
  // The request is valid, so -ENOMEM can only come from allocating the new credentials, and the
  // old ones stay in place.
  host::fail_allocations(0);
  EXPECT_EQ(sys_capset(header(0x20080522, 0), data()), -ENOMEM);
  EXPECT_EQ(current->cred, before);
}

TEST_F(Caps, CapableRecordsPrivilegeUse) {
  struct c {
    const char *what;
    kernel_cap_t caps;
    int cap;
    bool want;
  };
  const c cases[] = {
      {"held", caps_of({CAP_SYS_ADMIN}), CAP_SYS_ADMIN, true},
      {"held above 31", caps_of({37}), 37, true},
      {"not held", caps_of({CAP_SYS_ADMIN}), CAP_SYS_NICE, false},
      {"only in permitted", __cap_empty_set, CAP_SYS_ADMIN, false},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    become(1000, k.caps);
    // This case gives an empty set, then raises CAP_SYS_ADMIN in permitted alone; every check
    // reads effective, so each answers false.
    if (cap_isclear(k.caps)) {  // permitted without effective
      cred *n = prepare_creds();
      cap_raise(n->cap_permitted, CAP_SYS_ADMIN);
      commit_creds(n);
    }
    using check = bool (*)(int);
    // Both capable and ns_capable_noaudit must set PF_SUPERPRIV exactly when they grant. The
    // lambda captures nothing, so it converts to the same function-pointer type.
    for (check f : {check(capable), check([](int cap) { return ns_capable_noaudit(&init_user_ns, cap); })}) {
      task.flags = 0;
      EXPECT_EQ(f(k.cap), k.want);
      EXPECT_EQ((task.flags & PF_SUPERPRIV) != 0, k.want);
    }
    // Asking about a task marks neither.
    task.flags = 0;
    EXPECT_EQ(has_capability(&task, k.cap), k.want);
    EXPECT_EQ(has_capability_noaudit(&task, k.cap), k.want);
    EXPECT_EQ(task.flags, 0u);
  }

  // The objective credentials decide for another task, not an override.
  cred *o = prepare_kernel_cred(nullptr);
  become(1000, __cap_empty_set);
  // The override makes the kernel cred the subjective one, so capable grants. has_capability reads
  // the task's objective, empty sets and refuses.
  const cred *old = override_creds(o);
  EXPECT_TRUE(capable(CAP_SYS_ADMIN));
  EXPECT_FALSE(has_capability(&task, CAP_SYS_ADMIN));
  revert_creds(old);
  put_cred(o);

  auto bug = host::catch_bug([] { capable(38); });
  EXPECT_TRUE(bug.has_value());
  int found = 0;
  for (const auto &r : host::printk_log())
    if (r.text == "capability: capable() called with invalid cap=38\n") found += r.level == 2 ? 1 : 100;
  EXPECT_EQ(found, 1) << "once, at critical level";
}

TEST_F(Caps, TracerFileAndInodeChecks) {
  // Once a tracer cred is set, the answer depends on whether it holds CAP_SYS_PTRACE in the
  // namespace. current_cred holds it; other.real_cred does not.
  EXPECT_TRUE(ptracer_capable(&other, &init_user_ns)) << "no tracer recorded";
  become(1000, caps_of({CAP_SYS_PTRACE}));
  other.ptracer_cred = current_cred();
  EXPECT_TRUE(ptracer_capable(&other, &init_user_ns));
  other.ptracer_cred = other.real_cred;  // holds only CAP_KILL
  EXPECT_FALSE(ptracer_capable(&other, &init_user_ns));
  other.ptracer_cred = nullptr;

  // Static because the placeholder is a captureless lambda turned into a function pointer and can
  // reach only static data.
  static const cred *opener;
  opener = other.real_cred;
  cred_placeholders.file_cred = [](const file *) { return opener; };
  EXPECT_TRUE(file_ns_capable(nullptr, &init_user_ns, CAP_KILL));
  EXPECT_FALSE(file_ns_capable(nullptr, &init_user_ns, CAP_SYS_PTRACE)) << "the opener's, not the caller's";
  // Capability 38 is above the last one, so the answer is false and exactly one warning is raised.
  EXPECT_FALSE(file_ns_capable(nullptr, &init_user_ns, 38));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  cred_placeholders.file_cred = nullptr;
  auto opened = std::make_unique<file>();
  opened->f_cred = other.real_cred;
  EXPECT_TRUE(file_ns_capable(opened.get(), &init_user_ns, CAP_KILL)) << "the file's own opener";
  EXPECT_FALSE(file_ns_capable(opened.get(), &init_user_ns, CAP_SYS_PTRACE));

  // Static for the same reason as opener. The caller at this point holds only CAP_SYS_PTRACE from
  // the become above.
  static kuid_t owner;
  owner = KUIDT_INIT(5);
  cred_placeholders.inode_ids = [](const inode *, kuid_t *u, kgid_t *g) {
    *u = owner;
    *g = KGIDT_INIT(5);
  };
  EXPECT_TRUE(privileged_wrt_inode_uidgid(nullptr));
  EXPECT_FALSE(capable_wrt_inode_uidgid(nullptr, CAP_SYS_ADMIN));
  EXPECT_TRUE(capable_wrt_inode_uidgid(nullptr, CAP_SYS_PTRACE));
  // An invalid owner uid makes the inode unprivileged for the caller even though it holds the
  // capability.
  owner = INVALID_UID;
  EXPECT_FALSE(privileged_wrt_inode_uidgid(nullptr));
  EXPECT_FALSE(capable_wrt_inode_uidgid(nullptr, CAP_SYS_PTRACE));
}

TEST_F(Caps, ChangingAnotherTasksPriority) {
  // `other` holds CAP_KILL and capability 33.
  struct c {
    const char *what;
    kernel_cap_t caller;
    int ret;
  };
  // `other`'s permitted set is {CAP_KILL, 33}. A caller whose permitted set covers it passes.
  // {CAP_KILL} alone is refused. CAP_SYS_NICE passes without covering it. The three hooks follow
  // the same rule.
  const c cases[] = {
      {"caller's permitted covers the target's", caps_of({CAP_KILL, 33, CAP_CHOWN}), 0},
      {"target holds more, no CAP_SYS_NICE", caps_of({CAP_KILL}), -EPERM},
      {"target holds more, with CAP_SYS_NICE", caps_of({CAP_SYS_NICE}), 0},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    become(1000, k.caller);
    EXPECT_EQ(cap_task_setscheduler(&other), k.ret);
    EXPECT_EQ(cap_task_setnice(&other, -5), k.ret);
    EXPECT_EQ(cap_task_setioprio(&other, 0), k.ret);
  }
  // 37 is the bound the tests above depend on: 38 is invalid, and bits above 37 are dropped.
  EXPECT_EQ(cap_last_cap, 37);
  EXPECT_EQ(file_caps_enabled, 1);
}

}  // namespace

namespace {

// The capability sets after a uid change: leaving root (real, effective
// and saved uid all non-zero) clears permitted and effective unless
// keep-capabilities is set, and ambient always; the effective uid leaving
// or reaching 0 empties or refills effective; the file-system uid moves
// the file-system set; the no-fixup bit leaves everything.
TEST(CapFixSetuid, Table) {
  using namespace varnu;
  using varnu::test::caps_of;
  const kernel_cap_t P = caps_of({CAP_CHOWN, CAP_KILL, CAP_SYS_BOOT});
  const kernel_cap_t E = caps_of({CAP_KILL});
  const kernel_cap_t A = caps_of({CAP_KILL});
  const kernel_cap_t none = __cap_empty_set;
  struct c {
    const char *what;
    int kind;
    u32 securebits;
    u32 old_r, old_e, old_s, old_fs, new_r, new_e, new_s, new_fs;
    int ret;
    kernel_cap_t effective, permitted, ambient;
  };
  const c cases[] = {
      {"setuid leaves root", 1, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, 0, none, none, none},
      {"keep-capabilities keeps permitted", 4, 1u << 4, 0, 0, 0, 0, 1000, 1000, 1000, 1000, 0, none, P, none},
      {"effective uid leaves 0, saved stays", 4, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, none, P, A},
      {"effective uid back to 0", 4, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, P, P, A},
      {"no change of root", 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, E, P, A},
      {"no fix-up bit", 1, 1u << 2, 0, 0, 0, 0, 1000, 1000, 1000, 1000, 0, E, P, A},
      {"file-system uid leaves 0", 8, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0, caps_of({CAP_KILL}), P, A},
      {"file-system uid reaches 0", 8, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 0, caps_of({CAP_CHOWN, CAP_KILL}), P, A},
      {"unknown kind", 3, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, -EINVAL, E, P, A},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    // Static, so they start zeroed. fill rewrites the uids, securebits and all three sets each
    // round, so no case sees another's values in those fields.
    static cred old, nw;
    auto fill = [&](cred &c, u32 r, u32 e, u32 su, u32 fs) {
      c.uid = KUIDT_INIT(r);
      c.euid = KUIDT_INIT(e);
      c.suid = KUIDT_INIT(su);
      c.fsuid = KUIDT_INIT(fs);
      c.securebits = k.securebits;
      c.cap_permitted = P;
      // Effective as a root file-system uid leaves it: with the file-system set.
      c.cap_effective = k.kind == 8 && !k.old_fs ? caps_of({CAP_CHOWN, CAP_KILL}) : E;
      c.cap_ambient = A;
    };
    fill(old, k.old_r, k.old_e, k.old_s, k.old_fs);
    fill(nw, k.new_r, k.new_e, k.new_s, k.new_fs);
    // Only nw is changed. In the "unknown kind" case it returns -EINVAL and leaves E, P and A as
    // filled.
    EXPECT_EQ(cap_task_fix_setuid(&nw, &old, k.kind), k.ret);
    EXPECT_TRUE(cap_equal(nw.cap_effective, k.effective));
    EXPECT_TRUE(cap_equal(nw.cap_permitted, k.permitted));
    EXPECT_TRUE(cap_equal(nw.cap_ambient, k.ambient));
  }
}

}  // namespace
