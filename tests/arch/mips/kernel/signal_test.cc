// Signal frames on the host port: the frames a handler sees (registers,
// layout in user memory, placement on the normal and the alternate stack),
// the round trip through sigreturn, frames that cannot be written or read
// back, the floating-point context, the system-call restart rules and the
// old-style sigaction.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "exit_family.h"

#include "host/signal_undefs.h"

#include <mips/abi.h>
#include <mips/register_frame.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/ucontext.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using host::user_space;
using host::user_thread_scope;
using varnu::siginfo;
using varnu::sigset_t;
using varnu::SA_ONSTACK;
using varnu::SA_RESTART;
using varnu::SA_SIGINFO;

// The normal stack and the alternate stack are both mapped in SetUp, and every frame a test builds
// lands on one of them. Four pages in 0x4000 bytes makes a page 4 KiB, the size the unmap cases
// below take away.
constexpr u32 STACK = 0x7ff00000;  // the user stack: four pages
constexpr u32 STACK_TOP = STACK + 0x4000;
constexpr u32 ALT = 0x7fe00000;  // an alternate stack: two pages
constexpr u32 ALT_SIZE = 0x2000;
// VDSO is the base for the return addresses the tests expect: a plain frame returns to VDSO +
// 0x558 and a siginfo frame to VDSO + 0x550.
constexpr u32 VDSO = 0x7fff1000;
constexpr u32 HANDLER = 0x00401230;
// PC is the interrupted EPC that every frame saves and that sigreturn must put back. HANDLER is
// what action() installs and what delivery jumps to.
constexpr u32 PC = 0x00400100;

// A kernel stack with its record at the base, as the target has it (the
// FPU's lose rule reaches the user frame at the top).
struct alignas(8192) kernel_stack {
  // The head comes first, so the stack's base is also its record. rest pads the struct to exactly
  // 8192 bytes, matching the alignment.
  thread_stack_head head;
  char rest[8192 - sizeof(thread_stack_head)];
};
// One kernel stack is shared by every run() call. Its head is rebuilt from the boot head each
// time, so nothing carries over between calls except what restore copies back.
kernel_stack kstack;
// test_mm is zeroed in each SetUp with only the vdso base set, so delivery finds the trampoline at
// VDSO.
mm_struct test_mm;

struct frames : ::testing::Test {
  family fam;
  user_space us;
  proc *p = nullptr;
  register_frame regs{};

  // Maps both stacks, makes process 50 under init and clears PF_USED_MATH, so frames record an
  // unused FPU unless a test sets the flag.
  void SetUp() override {
    us.map(STACK, STACK_TOP - STACK);
    us.map(ALT, ALT_SIZE);
    p = fam.process(50, fam.init());
    std::memset(&test_mm, 0, sizeof test_mm);
    test_mm.context.vdso = VDSO;
    p->t.mm = &test_mm;
    p->t.flags &= ~PF_USED_MATH;
    // Each register gets its own value, e.g. register 5 holds 0x05050605, so a register saved or
    // restored in the wrong slot shows up.
    for (int i = 0; i < 32; i++) regs.regs[i] = 0x01010101u * i + 0x100;
    regs.regs[0] = 0;
    regs.regs[29] = STACK_TOP - 0x104;  // not 8-byte aligned on purpose
    regs.hi = 0x4849;
    regs.lo = 0x4c4f;
    regs.c0_epc = PC;
    regs.c0_status = 0x10;
  }
  void TearDown() override {
    p->t.mm = nullptr;
    host::rcu_grace_period();
  }

  // Installs HANDLER for sig with exactly the given blocked mask. The action table is indexed from
  // 0 while signals number from 1.
  void action(int sig, unsigned flags, std::vector<int> mask = {}) {
    k_sigaction &ka = p->sh.action[sig - 1];
    sa_set_handler(&ka, HANDLER);
    ka.sa_flags = flags;
    sigemptyset(&ka.sa_mask);
    for (int s : mask) sigaddset(&ka.sa_mask, s);
  }

  // Runs fn as p on a kernel stack of its own, with user memory.
  template <typename F>
  auto run(F fn) {
    // run() points host thread head 0 at kstack. The head is copied from the boot head, then the
    // task, flags and regs are set to p's, so the code under test sees p as current and regs as
    // its user frame.
    thread_stack_head *boot = __host_thread_head[0];
    kstack.head = *boot;
    kstack.head.task = &p->t;
    kstack.head.flags = p->head.flags;
    kstack.head.regs = &regs;
    void *saved = p->t.stack;
    p->t.stack = &kstack;
    __host_thread_head[0] = &kstack.head;
    struct restore {
      frames *f;
      thread_stack_head *boot;
      void *saved;
      ~restore() {
        // Thread flags changed during fn, such as a cleared TIF_RESTORE_SIGMASK, are copied back
        // to p. This happens before the boot head returns, so tests can check the flags
        // afterwards.
        f->p->head.flags = kstack.head.flags;
        __host_thread_head[0] = boot;
        f->p->t.stack = saved;
      }
    } r{this, boot, saved};
    // This scope is built after r, so user memory is released before the kernel stack is switched
    // back.
    user_thread_scope s(us);
    return fn();
  }

  void deliver() {
    // Only TIF_SIGPENDING is passed, so the return path does signal delivery and nothing else.
    run([&] { do_notify_resume(&regs, nullptr, 1u << TIF_SIGPENDING); });
  }
  void send(int sig) {
    run([&] { ASSERT_EQ(send_sig_info(sig, SEND_SIG_PRIV, &p->t), 0); });
  }
  // Looks only at the thread's private pending set.
  bool pending(int sig) { return sigismember(&p->t.pending.signal, sig); }

  template <typename T>
  T peek(u32 addr) {
    T v;
    us.peek(addr, &v, sizeof v);
    return v;
  }
  template <typename T>
  void poke(u32 addr, const T &v) {
    us.poke(addr, &v, sizeof v);
  }
};

// ---- The frames a handler sees ---------------------------------------------------------

TEST_F(frames, PlainFrameRegistersAndContents) {
  // SIGUSR2 goes in the handler's mask and signal 40 is blocked beforehand. This checks that the
  // frame keeps the old mask while the handler runs with all of them.
  action(SIGUSR1, 0, {SIGUSR2});
  sigaddset(&p->t.blocked, 40);
  const register_frame before = regs;
  send(SIGUSR1);
  deliver();

  const u32 frame = regs.regs[29];
  EXPECT_EQ(frame % 8, 0u);
  // The frame plus its 32-byte area must end at or below the old sp, and less than 8 bytes below
  // it, because the frame is aligned down. With sp at STACK_TOP - 0x104, that gap is 4 bytes or
  // more.
  EXPECT_LE(frame + 32 + sizeof(sigframe), before.regs[29]);
  EXPECT_GT(frame + 32 + sizeof(sigframe) + 8, before.regs[29]);
  // a0 is the signal, a1 is 0 and a2 points at the sigcontext 24 bytes into the frame.
  EXPECT_EQ(regs.regs[4], u32(SIGUSR1));
  EXPECT_EQ(regs.regs[5], 0u);
  EXPECT_EQ(regs.regs[6], frame + 24);
  EXPECT_EQ(regs.regs[31], VDSO + 0x558);
  // $25 carries the handler address as well as EPC, as MIPS position-independent code expects.
  EXPECT_EQ(regs.regs[25], HANDLER);
  EXPECT_EQ(regs.c0_epc, HANDLER);

  // Layout of the sigcontext: pc at +8, 64-bit registers from +16, hi and lo at +552 and +560, and
  // the FPU-use word at +540.
  const u32 sc = frame + 24;
  EXPECT_EQ(peek<u64>(sc + 8), PC);
  EXPECT_EQ(peek<u64>(sc + 16), 0u);
  for (int i = 1; i < 32; i++) EXPECT_EQ(peek<u64>(sc + 16 + 8 * i), before.regs[i]) << i;
  EXPECT_EQ(peek<u64>(sc + 552), 0x4849u);
  EXPECT_EQ(peek<u64>(sc + 560), 0x4c4fu);
  EXPECT_EQ(peek<u32>(sc + 540), 0u);  // never used the FPU
  // The mask to restore, and the one the handler runs with.
  EXPECT_EQ(peek<u32>(frame + 616 + 4), 1u << (40 - 33));
  EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR1));
  EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR2));
  EXPECT_TRUE(sigismember(&p->t.blocked, 40));
}

TEST_F(frames, SiginfoFrameCarriesTheFaultRecord) {
  action(SIGSEGV, SA_SIGINFO);
  // Garbage where the ucontext words go: the frame must overwrite it.
  for (u32 a = STACK; a < STACK_TOP; a += 4) poke<u32>(a, 0xdeadbeef);
  // An alternate stack is set, but the action lacks SA_ONSTACK, so the frame must still go on the
  // normal stack. The ucontext records the alternate stack anyway.
  p->t.sas_ss_sp = ALT;
  p->t.sas_ss_size = ALT_SIZE;
  run([&] {
    siginfo info{};
    info.si_signo = SIGSEGV;
    info.si_code = varnu::SEGV_MAPERR;
    info.si_addr = 0x1234568;
    ASSERT_EQ(force_sig_info(SIGSEGV, &info, &p->t), 0);
  });
  deliver();

  const u32 frame = regs.regs[29];
  EXPECT_EQ(frame % 8, 0u);
  EXPECT_LE(frame + 32 + sizeof(rt_sigframe), STACK_TOP - 0x104);  // no SA_ONSTACK: not on the alternate stack
  EXPECT_EQ(regs.regs[4], u32(SIGSEGV));
  // a1 points at the siginfo at frame + 24 and a2 at the ucontext at frame + 152.
  EXPECT_EQ(regs.regs[5], frame + 24);
  EXPECT_EQ(regs.regs[6], frame + 152);
  EXPECT_EQ(regs.regs[31], VDSO + 0x550);
  EXPECT_EQ(regs.c0_epc, HANDLER);
  // siginfo: number, the code as user space knows it, the fault address.
  EXPECT_EQ(peek<s32>(frame + 24), SIGSEGV);
  // Here the word after the signal number is the code (1), and the fault address sits at +36.
  EXPECT_EQ(peek<s32>(frame + 28), 1);
  EXPECT_EQ(peek<u32>(frame + 36), 0x1234568u);
  // A fault record has no sender: the word after the address stays as it was.
  EXPECT_EQ(peek<u32>(frame + 40), 0xdeadbeefu);
  // ucontext: flags and link 0, the alternate stack, the context.
  EXPECT_EQ(peek<u32>(frame + 152), 0u);
  EXPECT_EQ(peek<u32>(frame + 156), 0u);
  EXPECT_EQ(peek<u32>(frame + 160), ALT);
  EXPECT_EQ(peek<u32>(frame + 164), ALT_SIZE);
  // The ucontext's sigcontext starts at frame + 176: pc at +8 and saved sp in register slot 29.
  EXPECT_EQ(peek<u64>(frame + 176 + 8), PC);
  EXPECT_EQ(peek<u64>(frame + 176 + 16 + 8 * 29), STACK_TOP - 0x104);
}

TEST_F(frames, FramePlacement) {
  struct placement_case {
    const char *what;
    unsigned flags;
    u32 alt_size;
    unsigned alt_flags;
    u32 sp;
    u32 top;  // the frame ends 32 bytes or less... below this (aligned down)
  };
  // The expected frame is (top - 632) & ~7. For "already on it", sp ALT + 0x1001 gives a top of
  // 0x7fe00fe1, minus 632 is 0x7fe00d69, aligned to 0x7fe00d68.
  const placement_case cases[] = {
      {"no SA_ONSTACK", 0, ALT_SIZE, 0, STACK_TOP - 0x100, STACK_TOP - 0x100 - 32},
      {"SA_ONSTACK, no alternate stack", SA_ONSTACK, 0, 0, STACK_TOP - 0x100, STACK_TOP - 0x100 - 32},
      {"SA_ONSTACK: the alternate stack's top", SA_ONSTACK, ALT_SIZE, 0, STACK_TOP - 0x100, ALT + ALT_SIZE},
      {"already on it: below sp", SA_ONSTACK, ALT_SIZE, 0, ALT + 0x1001, ALT + 0x1001 - 32},
      {"auto-disarm: never counts as on it", SA_ONSTACK, ALT_SIZE, varnu::SS_AUTODISARM, ALT + 0x1001, ALT + ALT_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    p->t.sas_ss_sp = c.alt_size ? ALT : 0;
    p->t.sas_ss_size = c.alt_size;
    p->t.sas_ss_flags = c.alt_flags;
    regs.regs[29] = c.sp;
    ksignal ksig{};
    ksig.ka.sa_flags = c.flags;
    // get_sigframe returns a user pointer; only its low 32 bits are compared.
    u32 got = run([&] { return static_cast<u32>(reinterpret_cast<unsigned long>(get_sigframe(&ksig, &regs, 632))); });
    EXPECT_EQ(got, (c.top - 632) & ~7u);
  }
}

// ---- Back from the handler -------------------------------------------------------------

TEST_F(frames, SigreturnRestoresEverything) {
  for (bool rt : {false, true}) {
    SCOPED_TRACE(rt ? "rt_sigreturn" : "sigreturn");
    regs.regs[29] = STACK_TOP - 0x104;
    regs.c0_epc = PC;
    action(SIGUSR1, rt ? SA_SIGINFO : 0, {SIGUSR2});
    sigemptyset(&p->t.blocked);
    sigaddset(&p->t.blocked, 40);
    // The mask from before delivery, which both sigreturn forms must bring back.
    const sigset_t blocked = p->t.blocked;
    p->t.sas_ss_sp = ALT;
    p->t.sas_ss_size = ALT_SIZE;
    p->t.sas_ss_flags = 0;
    const register_frame before = regs;
    send(SIGUSR1);
    deliver();
    ASSERT_EQ(regs.c0_epc, HANDLER);
    // The handler runs and changes everything it may.
    const u32 frame = regs.regs[29];
    for (int i = 1; i < 32; i++) regs.regs[i] = 0xbad00000u + i;
    // sp is kept at the frame, because sigreturn finds the frame through sp.
    regs.regs[29] = frame;
    regs.hi = regs.lo = 0;
    // The handler disables its alternate stack. Only rt_sigreturn restores it from the ucontext,
    // so the stack is checked only in that case.
    p->t.sas_ss_sp = 0;
    p->t.sas_ss_size = 0;
    p->t.sas_ss_flags = varnu::SS_DISABLE;
    run([&] { rt ? do_rt_sigreturn(&regs) : do_sigreturn(&regs); });

    for (int i = 1; i < 32; i++) EXPECT_EQ(regs.regs[i], before.regs[i]) << i;
    EXPECT_EQ(regs.hi, before.hi);
    EXPECT_EQ(regs.lo, before.lo);
    EXPECT_EQ(regs.c0_epc, PC);
    EXPECT_TRUE(sigequalsets(&p->t.blocked, &blocked));
    // No SIGSEGV means the frame read back without fault.
    EXPECT_FALSE(pending(SIGSEGV));
    if (rt) {
      EXPECT_EQ(p->t.sas_ss_sp, ALT);
      EXPECT_EQ(p->t.sas_ss_size, ALT_SIZE);
    }
  }
}

TEST_F(frames, FrameThatDoesNotFitForcesSigsegv) {
  struct bad_stack_case {
    const char *what;
    u32 sp;
    unsigned flags;
    int sig;
  };
  // Bad stacks: an unmapped one, one at the 0x80000000 kernel boundary, one near 0 that would
  // wrap, and one whose mapping ends inside the frame.
  const bad_stack_case cases[] = {
      {"unmapped stack", 0x10000000, 0, SIGUSR1},
      {"unmapped stack, SA_SIGINFO", 0x10000000, SA_SIGINFO, SIGUSR1},
      {"frame would reach the kernel", 0x80000400, 0, SIGUSR1},
      {"frame would wrap below 0", 0x100, SA_SIGINFO, SIGUSR1},
      {"a stack that ends inside the frame", STACK + 0x200, 0, SIGUSR1},
      {"SIGSEGV's own frame: its handler is reset", 0x10000000, 0, SIGSEGV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // SIGSEGV's handler is reinstalled every round, because the last case resets it to the
    // default.
    action(SIGSEGV, 0);
    action(c.sig, c.flags);
    sigemptyset(&p->t.blocked);
    regs.regs[29] = c.sp;
    regs.c0_epc = PC;
    send(c.sig);
    deliver();
    // EPC is unchanged, so no handler frame was set up; the pending SIGSEGV is the only result.
    EXPECT_EQ(regs.c0_epc, PC);
    EXPECT_TRUE(pending(SIGSEGV));
    // A failing SIGSEGV frame must not loop: the next one kills.
    EXPECT_EQ(sa_handler_value(&p->sh.action[SIGSEGV - 1]), c.sig == SIGSEGV ? SIG_DFL : HANDLER);
    // Clears the forced SIGSEGV so the next case starts with nothing pending.
    run([&] { flush_signals(&p->t); });
  }
}

TEST_F(frames, BadFrameAtSigreturnForcesSigsegv) {
  struct bad_frame_case {
    const char *what;
    bool rt;
    u32 sp;
    u32 unmap;  // a page taken away after delivery (0: none)
  };
  const bad_frame_case cases[] = {
      {"sigreturn: unmapped", false, 0x10000000, 0},
      {"rt_sigreturn: unmapped", true, 0x10000000, 0},
      {"sigreturn: kernel address", false, 0x80001000, 0},
      {"rt_sigreturn: frame crosses the limit", true, 0x7ffffe00, 0},
      {"sigreturn: the context's last page gone", false, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sigemptyset(&p->t.blocked);
    regs.regs[29] = c.sp;
    if (c.unmap) {
      // A real frame whose top page is gone: the mask at its start still
      // reads, the registers do not.
      regs.regs[29] = STACK + 0x1000 + 0x20 + 32 + 632 - 0x100;
      action(SIGUSR1, 0);
      send(SIGUSR1);
      deliver();
      // The page is unmapped only after delivery, so the frame was written whole and fails only
      // when read back.
      us.unmap(STACK + 0x1000, 0x1000);
    }
    run([&] { c.rt ? do_rt_sigreturn(&regs) : do_sigreturn(&regs); });
    EXPECT_TRUE(pending(SIGSEGV));
    run([&] { flush_signals(&p->t); });
    // The page is mapped again for the following cases.
    if (c.unmap) us.map(STACK + 0x1000, 0x1000);
  }
}

// ---- The floating-point context --------------------------------------------------------

TEST_F(frames, FloatingPointContext) {
  struct fp_case {
    const char *what;
    bool used;
    bool fr0;  // thread flag 27: 32-bit registers
    u32 in_use;
  };
  const fp_case cases[] = {
      {"never used", false, true, 0},
      {"FR=0: even slots only", true, true, 1},
      {"FR=1: every slot", true, false, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    regs.regs[29] = STACK_TOP - 0x104;
    p->t.flags = c.used ? (p->t.flags | PF_USED_MATH) : (p->t.flags & ~PF_USED_MATH);
    // The flag chooses FR=0 (32-bit registers) or FR=1. It decides which register slots the frame
    // writes.
    p->head.flags = c.fr0 ? (1u << TIF_32BIT_FPREGS) : 0;
    fpu_context &fpu = p->t.thread.fpu;
    for (int i = 0; i < 32; i++) fpu.fpr[i] = 0x3ff0000000000000ull + i;
    fpu.fcr31 = 0x00000003;
    // Filling the stack with a marker shows which FPU slots the frame left unwritten.
    for (u32 a = STACK; a < STACK_TOP; a += 4) poke<u32>(a, 0xdeadbeef);
    action(SIGUSR1, 0);
    send(SIGUSR1);
    deliver();
    const u32 sc = regs.regs[29] + 24;
    EXPECT_EQ(peek<u32>(sc + 540), c.in_use);
    if (c.used) {
      EXPECT_EQ(peek<u32>(sc + 532), 3u);
      for (int i = 0; i < 32; i++) {
        // With FR=0 only the even slots at sc + 272 + 8*i are written; the odd ones keep the
        // marker.
        bool written = !c.fr0 || i % 2 == 0;
        EXPECT_EQ(peek<u64>(sc + 272 + 8 * i), written ? fpu.fpr[i] : 0xdeadbeefdeadbeefull) << i;
      }
    }
    // The handler used floating point; sigreturn brings back the frame's.
    for (int i = 0; i < 32; i++) fpu.fpr[i] = 0;
    p->t.flags |= PF_USED_MATH;
    run([&] { do_sigreturn(&regs); });
    EXPECT_EQ((p->t.flags & PF_USED_MATH) != 0, c.used);
    if (c.used) {
      EXPECT_EQ(fpu.fpr[2], 0x3ff0000000000002ull);
      // With FR=0 the odd slots are not read back, so fpr[1] keeps the handler's 0.
      EXPECT_EQ(fpu.fpr[1], c.fr0 ? 0u : 0x3ff0000000000001ull);
      EXPECT_EQ(fpu.fcr31, 3u);
    }
    EXPECT_FALSE(pending(SIGSEGV));
    EXPECT_FALSE(pending(SIGFPE));
  }
}

TEST_F(frames, SigreturnChecksTheStoredFcsrAndExtendedContext) {
  struct restore_case {
    const char *what;
    u32 fcsr;      // written into the frame by the handler
    u32 in_use;    // likewise
    u32 magic;     // after the mask
    int signal;    // sent by sigreturn
    u32 fcsr_after;  // in the frame and the thread afterwards
  };
  // Example: an FCSR of 0x9400 comes back as 0x1400 with SIGFPE, because the 0x8000 cause bit is
  // cleared. The unimplemented-operation bit 0x20000 alone is likewise cleared and raises SIGFPE.
  const restore_case cases[] = {
      {"no exception pending", 0x00000f80 | 0x7c, 1, 0, 0, 0x00000ffc},
      {"an enabled cause: SIGFPE, cleared", 0x00000400 | 0x00008000 | 0x00001000, 1, 0, SIGFPE, 0x00001400},
      {"unimplemented operation always counts", 0x00020000, 1, 0, SIGFPE, 0},
      {"extended context: end marker", 0, 1 | 8, 0x78454E44, 0, 0},
      {"extended context: MSA, none here", 0, 1 | 8, 0x784D5341, SIGSYS, 0},
      {"extended context: unknown record", 0, 1 | 8, 0x12345678, SIGSEGV, 0},
      {"extended context without FP state", 0, 8, 0x784D5341, SIGSYS, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    regs.regs[29] = STACK_TOP - 0x104;
    p->t.flags |= PF_USED_MATH;
    p->head.flags = 1u << TIF_32BIT_FPREGS;
    action(SIGUSR1, 0);
    action(SIGFPE, 0);
    action(SIGSYS, 0);
    action(SIGSEGV, 0);
    send(SIGUSR1);
    deliver();
    const u32 frame = regs.regs[29];
    const u32 sc = frame + 24;
    poke<u32>(sc + 532, c.fcsr);
    poke<u32>(sc + 540, c.in_use);
    poke<u32>(sc + 608, c.magic);
    // All ones in the thread's FCSR shows whether sigreturn replaced it with the frame's value.
    p->t.thread.fpu.fcr31 = 0xffffffff;
    run([&] { do_sigreturn(&regs); });
    // Exactly the expected signal, or none, must be pending among the three.
    for (int sig : {SIGFPE, SIGSYS, SIGSEGV}) EXPECT_EQ(pending(sig), sig == c.signal) << sig;
    if (c.in_use & 1) {
      EXPECT_EQ(peek<u32>(sc + 532), c.fcsr_after);
      // After SIGSEGV the thread's FCSR is not checked, only the frame's.
      if (c.signal != SIGSEGV) EXPECT_EQ(p->t.thread.fpu.fcr31, c.fcsr_after);
    }
    run([&] { flush_signals(&p->t); });
  }
}

// ---- System-call restart ----------------------------------------------------------------

TEST_F(frames, SyscallRestartRules) {
  enum handler_kind { none, plain, restart };
  struct restart_case {
    const char *what;
    u32 v0;
    handler_kind h;
    u32 v0_after;  // 0: the call number again
    bool again;    // EPC back at the SYSCALL, a3 as at entry
  };
  constexpr u32 NR = 4003;
  // Rules: 512 restarts unless a handler without SA_RESTART turns it into EINTR (4). 513 always
  // restarts. 514 and 516 restart only with no handler, and 516 then becomes call 4253. Other
  // errors are left alone.
  const restart_case cases[] = {
      {"512, no handler", 512, none, 0, true},
      {"513, no handler", 513, none, 0, true},
      {"514, no handler", 514, none, 0, true},
      {"516, no handler: the restart call", 516, none, 4253, true},
      {"EINTR, no handler", 4, none, 4, false},
      {"512, handler", 512, plain, 4, false},
      {"512, SA_RESTART handler", 512, restart, 0, true},
      {"513, handler", 513, plain, 0, true},
      {"514, SA_RESTART handler", 514, restart, 4, false},
      {"516, SA_RESTART handler", 516, restart, 4, false},
      {"another error, handler", 22, restart, 22, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sigemptyset(&p->t.blocked);
    regs.regs[29] = STACK_TOP - 0x104;
    // A nonzero regs[0] marks a return from system call NR. v0 holds the error, a3 = 1 flags
    // failure, and regs[26] holds the a3 value that a restart puts back.
    regs.regs[0] = NR;
    regs.regs[2] = c.v0;
    regs.regs[7] = 1;
    regs.regs[26] = 0x55;
    // EPC is past the SYSCALL instruction; a restart moves it back by 4 to PC.
    regs.c0_epc = PC + 4;
    if (c.h != none) {
      action(SIGUSR1, c.h == restart ? SA_RESTART : 0);
      send(SIGUSR1);
    }
    deliver();
    if (c.h == none) {
      EXPECT_EQ(regs.c0_epc, c.again ? PC : PC + 4);
    } else {
      EXPECT_EQ(regs.c0_epc, HANDLER);
      // The interrupted context in the frame is what the handler returns to.
      const u32 sc = regs.regs[29] + 24;
      EXPECT_EQ(peek<u64>(sc + 8), c.again ? PC : PC + 4);
      // With a handler, regs were replaced by the handler's set-up, so v0 and a3 are read from the
      // frame's register slots to check them the same way.
      regs.regs[2] = static_cast<u32>(peek<u64>(sc + 16 + 8 * 2));
      regs.regs[7] = static_cast<u32>(peek<u64>(sc + 16 + 8 * 7));
    }
    EXPECT_EQ(regs.regs[2], c.v0_after ? c.v0_after : NR);
    EXPECT_EQ(regs.regs[7], c.again ? 0x55u : 1u);
    // regs[0] ends at 0 in every case. The final block shows that a delivery with regs[0] = 0 then
    // leaves v0 and EPC as they are.
    EXPECT_EQ(regs.regs[0], 0u);
  }
  // Not after a system call: nothing is touched.
  regs.regs[0] = 0;
  regs.regs[2] = 512;
  regs.regs[7] = 1;
  regs.c0_epc = PC + 4;
  deliver();
  EXPECT_EQ(regs.regs[2], 512u);
  EXPECT_EQ(regs.c0_epc, PC + 4);
}

TEST_F(frames, SuspendMaskComesBack) {
  // sigsuspend replaced the mask: a handler's frame carries the saved one;
  // without a handler the saved one is put back at once.
  for (bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "handler" : "no handler");
    regs.regs[29] = STACK_TOP - 0x104;
    sigemptyset(&p->t.saved_sigmask);
    sigaddset(&p->t.saved_sigmask, SIGUSR2);
    sigemptyset(&p->t.blocked);
    sigaddset(&p->t.blocked, SIGHUP);
    // Stands for sigsuspend: the blocked mask is the temporary one and saved_sigmask holds the one
    // to come back.
    p->head.flags |= 1u << TIF_RESTORE_SIGMASK;
    if (handler) {
      action(SIGUSR1, 0);
      send(SIGUSR1);
    }
    deliver();
    EXPECT_FALSE(p->head.flags & (1u << TIF_RESTORE_SIGMASK));
    if (handler) {
      // The handler's frame saves SIGUSR2's mask, while the handler itself still runs under the
      // temporary SIGHUP mask. Only sigreturn swaps them.
      EXPECT_EQ(peek<u32>(regs.regs[29] + 616), sigbit(SIGUSR2));
      EXPECT_TRUE(sigismember(&p->t.blocked, SIGHUP));
      run([&] { do_sigreturn(&regs); });
    }
    EXPECT_TRUE(sigismember(&p->t.blocked, SIGUSR2));
    EXPECT_FALSE(sigismember(&p->t.blocked, SIGHUP));
  }
}

// ---- Old-style sigaction -----------------------------------------------------------------

TEST_F(frames, OldSigactionKeepsTheFirstMaskWord) {
  const u32 act = STACK, oact = STACK + 0x100;
  // The old-style record: flags, handler, then four mask words. Only the first mask word may be
  // used, so the all-ones words must be dropped.
  const u32 in[6] = {0x10000000, 0x401000, 0x12345678, 0xffffffff, 0xffffffff, 0xffffffff};
  us.poke(act, in, sizeof in);
  // A nonzero second word before the call shows that the new mask clears it rather than keeping
  // it.
  p->sh.action[SIGUSR1 - 1].sa_mask.sig[1] = 0xff;
  sa_set_handler(&p->sh.action[SIGUSR1 - 1], 0x400800);
  for (u32 a = oact; a < oact + 24; a += 4) poke<u32>(a, 0xdeadbeef);
  long ret = run([&] {
    return sys_sigaction(SIGUSR1, reinterpret_cast<const void __user *>(uintptr_t{act}),
                         reinterpret_cast<void __user *>(uintptr_t{oact}));
  });
  ASSERT_EQ(ret, 0);
  const k_sigaction &ka = p->sh.action[SIGUSR1 - 1];
  EXPECT_EQ(sa_handler_value(&ka), 0x401000u);
  EXPECT_EQ(ka.sa_flags, 0x10000000u);
  // SIGKILL and SIGSTOP can never be blocked, so their bits are stripped from the given mask.
  EXPECT_EQ(ka.sa_mask.sig[0], 0x12345678u & ~(sigbit(SIGKILL) | sigbit(SIGSTOP)));
  EXPECT_EQ(ka.sa_mask.sig[1], 0u);
  u32 out[6];
  us.peek(oact, out, sizeof out);
  EXPECT_EQ(out[1], 0x400800u);
  // The old action is written with its extra mask words zeroed over the marker; only the handler
  // and these words are checked.
  EXPECT_EQ(out[3], 0u);
  EXPECT_EQ(out[4], 0u);
  EXPECT_EQ(out[5], 0u);
  // Faults: a record the caller cannot read or write.
  EXPECT_EQ(run([&] { return sys_sigaction(SIGUSR1, reinterpret_cast<const void __user *>(uintptr_t{0x10000000}), nullptr); }),
            -EFAULT);
  // A 24-byte record at 0x7ffffff0 would run past 0x80000000 into unmapped space, so the write
  // fails.
  EXPECT_EQ(run([&] { return sys_sigaction(SIGUSR1, nullptr, reinterpret_cast<void __user *>(uintptr_t{0x7ffffff0})); }),
            -EFAULT);
}

// ---- The return path's other work --------------------------------------------------------

int works_run;
void count_work(task_work *) { works_run++; }

TEST_F(frames, NotifyResumeRunsQueuedWork) {
  works_run = 0;
  task_work w{};
  w.func = count_work;
  run([&] {
    // The work is queued without notification, so TIF_NOTIFY_RESUME is set by hand.
    ASSERT_EQ(task_work_add(&p->t, &w, false), 0);
    set_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags);
    do_notify_resume(&regs, nullptr, 1u << TIF_NOTIFY_RESUME);
    EXPECT_FALSE(test_bit(TIF_NOTIFY_RESUME, &current_thread_info()->flags));
  });
  EXPECT_EQ(works_run, 1);
  // Running work delivers no signal, so EPC stays at PC.
  EXPECT_EQ(regs.c0_epc, PC);
}

}  // namespace
