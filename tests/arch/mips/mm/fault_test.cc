// Exception tables (sort, search, trim) and the page-fault handler's
// decisions: vmalloc synchronisation, the memory manager's results, the
// access checks, signals with their codes, the SIGSEGV report and its rate
// limit, and kernel fix-ups.  The memory manager is played by the test's
// own definitions of its look-up, stack growth and fault handler.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/standins.h"

#include "host/test.h"
#include "host/signal_undefs.h"

#include <mips/cpu-info.h>
#include <mips/pgtable.h>
#include <mips/register_frame.h>
#include <mips/trap_services.h>
#include <varnu/extable.h>
#include <varnu/mm_struct.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace {
// Every siginfo passed to force_sig_info, copied in call order. sigkill_pending is the answer
// trap_fatal_signal_pending gives.
std::vector<varnu::siginfo> signals;
bool sigkill_pending;
}  // namespace
namespace varnu {
// Records the signal and reports success; nothing is delivered to any task.
int force_sig_info(int, siginfo *info, task_struct *) {
  signals.push_back(*info);
  return 0;
}
bool trap_fatal_signal_pending(task_struct *) { return sigkill_pending; }
// The memory manager as these tests play it (definitions of their own,
// linked before the kernel's).
vm_area_struct *find_vma(mm_struct *, unsigned long a);
int expand_stack(vm_area_struct *v, unsigned long a);
unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags);
// No case here ends in an oops (the report has tests of its own).
void die(const char *, register_frame *) {
  // die must not return, so any oops fails the test and aborts the whole program.
  ADD_FAILURE() << "oops";
  std::abort();
}
}  // namespace varnu

using namespace varnu;

// The processor's signal numbers (the host's differ) and codes.
constexpr int kSIGBUS = 10, kSIGSEGV = 11;
// The SEGV and BUS codes come from the kernel's own definitions, so they match what the handler
// puts in si_code.
constexpr int kMAPERR = varnu::SEGV_MAPERR, kACCERR = varnu::SEGV_ACCERR, kADRERR = varnu::BUS_ADRERR;

namespace {

// ---- Exception tables ------------------------------------------------------------

TEST(Extable, SearchEdgeCases) {
  // The entries are in unsigned order. 0xfffffffc sorts after 0x9000000c, which the unsigned-order
  // case relies on: a signed comparison would put it first.
  const extable_entry t[] = {{0x80001000, 1}, {0x80001008, 2}, {0x80002000, 3}, {0x9000000c, 4}, {0xfffffffc, 5}};
  struct {
    int first, last;  // inclusive indices into t; last < first: empty
    u32 addr;
    int want;         // fixup value, 0 for none
  } const cases[] = {
      {0, -1, 0x80001000, 0},  // empty table never matches
      {2, 2, 0x80002000, 3},   // one entry matches its own address
      {2, 2, 0x80001000, 0},   // ... and nothing else
      {2, 2, 0x80002004, 0},
      {0, 4, 0x80001000, 1},
      {0, 4, 0x80001008, 2},
      {0, 4, 0x9000000c, 4},
      {0, 4, 0xfffffffc, 5},   // unsigned order
      {0, 4, 0x80001004, 0},
      {0, 4, 0x00000000, 0},
      {0, 3, 0xfffffffc, 0},
  };
  // The search range is t+first through t+last inclusive, so {0, -1} passes an end pointer before
  // the start. A non-zero want requires a match whose fixup equals it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    const extable_entry *e = search_extable(t + c.first, t + c.last, c.addr);
    if (c.want)
      ASSERT_TRUE(e && e->fixup == static_cast<u32>(c.want));
    else
      EXPECT_EQ(e, nullptr);
  }
}

TEST(Extable, SortMatchesTheLibraryOrderAndEverySortedEntryIsFound) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    // Tables of 1 to 975 entries with word-aligned random addresses. Addresses may repeat, so only
    // insn is compared against std::stable_sort, never fixup.
    std::vector<extable_entry> v(1 + rng() % 975);
    for (auto &e : v) e = {static_cast<u32>(rng()) & ~3u, static_cast<u32>(rng())};
    std::vector<extable_entry> want = v;
    std::stable_sort(want.begin(), want.end(), [](auto &a, auto &b) { return a.insn < b.insn; });
    sort_extable(v.data(), v.data() + v.size());
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i].insn, want[i].insn);
    for (const auto &e : want) {
      // The end argument is a pointer to the last entry, matching the inclusive range used above.
      const extable_entry *f = search_extable(v.data(), v.data() + v.size() - 1, e.insn);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->insn, e.insn);
    }
  }
  // 0x80000000 must compare greater than 0x7fffffff. Under a signed comparison it would compare
  // less.
  const extable_entry a{0x80000000, 0}, b{0x7fffffff, 0};
  EXPECT_EQ(cmp_ex(&a, &b), 1);
  EXPECT_EQ(cmp_ex(&b, &a), -1);
  EXPECT_EQ(cmp_ex(&a, &a), 0);
}

TEST(Extable, TrimDropsInitEntriesFromBothEnds) {
  // Module init area: [0xc0100000, 0xc0101000).
  struct {
    std::vector<u32> insns;
    unsigned first, count;  // what remains
  } const cases[] = {
      {{0xc0100000, 0xc0100ffc}, 2, 0},                          // only init entries: none left
      {{0xc0000000, 0xc0000010}, 0, 2},                          // none in init
      {{0xc0000000, 0xc0100004, 0xc0200000}, 0, 3},             // init in the middle stays
      {{0xc0100000, 0xc0100008, 0xc0200000, 0xc0201000}, 2, 2},  // from the start
      {{0xc0000000, 0xc0100000, 0xc0100ffc}, 0, 1},              // from the end
      {{0xc0101000}, 0, 1},                                      // the end is outside
      {{}, 0, 0},
  };
  // trim_init_extable moves start and lowers count in place. The expected first is an offset from
  // the original start, and the init area is 0x1000 bytes from 0xc0100000.
  for (const auto &c : cases) {
    std::vector<extable_entry> t;
    for (u32 i : c.insns) t.push_back({i, 0});
    extable_entry *start = t.data();
    unsigned count = static_cast<unsigned>(t.size());
    trim_init_extable(&start, &count, 0xc0100000, 0x1000);
    EXPECT_EQ(start - t.data(), static_cast<long>(c.first));
    EXPECT_EQ(count, c.count);
  }
}

// ---- The page-fault handler ----------------------------------------------------------

constexpr u32 kUserStatus = 0x10000013;    // user mode, EXL, IE
constexpr u32 kKernelStatus = 0x10000003;  // kernel mode

// The memory manager's state for one scenario, read and changed by the three definitions below.
// Each test or case resets it to its defaults.
struct vm_model {
  std::vector<vm_area_struct> areas;
  int lookups = 0;  // find_vma calls, each under the map's lock
  std::vector<unsigned> fault_flags;
  // Consumed from the front, one per handle_mm_fault call. Once the list is empty each further
  // call returns 0, meaning resolved.
  std::vector<unsigned> results;  // handle_mm_fault answers, in order
  bool grow_ok = true;
  int grows = 0, ooms = 0;
  bool handler = false;  // the task handles kSIGSEGV
};
// Lets the free-standing memory-manager definitions reach the fixture's model.
vm_model *vm;

}  // namespace

namespace varnu {
// Returns the first area whose end lies above the address. An address below an area therefore
// still returns that area, which is how the below-a-stack cases reach expand_stack.
vm_area_struct *find_vma(mm_struct *, unsigned long a) {
  vm->lookups++;
  for (auto &v : vm->areas)
    if (v.end > a) return &v;
  return nullptr;
}
// Counts the attempt. It fails with -ENOMEM when growth is disallowed; otherwise it lowers the
// area's start to the 4 KiB page holding the address.
int expand_stack(vm_area_struct *v, unsigned long a) {
  vm->grows++;
  if (!vm->grow_ok) return -ENOMEM;
  v->start = a & ~0xfffUL;
  return 0;
}
// Logs the flags and returns the next scripted result. On VM_FAULT_RETRY it releases the map's
// read lock itself, as the memory manager does, so the handler must not unlock again. The
// lock-balance checks depend on this.
unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long, unsigned f) {
  vm->fault_flags.push_back(f);
  if (vm->results.empty()) return 0;
  const unsigned r = vm->results.front();
  vm->results.erase(vm->results.begin());
  if (r & VM_FAULT_RETRY) up_read(&vma->owner_mm->mmap_sem);  // the memory manager dropped the lock
  return r;
}
}  // namespace varnu

namespace {

class Fault : public ::testing::Test {
 protected:
  // The task is a zeroed static installed as current; TearDown restores the previous one. The
  // out-of-memory placeholder counts calls, and unhandled_signal reports true only when the model
  // has no handler, which is what permits the SIGSEGV report.
  void SetUp() override {
    signals.clear();
    model = {};
    vm = &model;
    mm = {};
    init_rwsem(&mm.mmap_sem);
    static task_struct t;
    std::memset(static_cast<void *>(&t), 0, sizeof t);
    task = &t;
    task->mm = &mm;
    saved_task = current_thread_info()->task;
    current_thread_info()->task = task;
    auto &h = vm_fault_placeholders;
    h.pagefault_out_of_memory = [] { vm->ooms++; };
    h.unhandled_signal = [](task_struct *, int) { return !vm->handler; };
    // RIXI is off unless a case turns it on.
    cpu_data[0].option_bits = 0;
    host::printk_clear();
  }
  // Placeholders, the current task and CPU data are put back so later tests see the defaults. An
  // unbalanced lock fails here.
  void TearDown() override {
    vm_fault_placeholders = {};
    current_thread_info()->task = saved_task;
    cpu_data[0] = cpu_info{};
    EXPECT_FALSE(rwsem_is_locked(&mm.mmap_sem)) << "the map's lock is balanced";
  }
  // Places 2 in the cause register's exception-code field (bits 2 to 6). The return address
  // 0x00400200 is what the report test expects to see printed as ra.
  register_frame frame(u32 status, u32 epc = 0x00400100) {
    register_frame r = {};
    r.c0_status = status;
    r.c0_epc = epc;
    r.c0_cause = 2 << 2;
    r.regs[31] = 0x00400200;
    return r;
  }
  vm_model model;
  mm_struct mm;
  task_struct *task;
  task_struct *saved_task;
};

TEST_F(Fault, UserFaultsAndTheirSignals) {
  struct {
    const char *what;
    // The flag 0x80 in the no-access case is passed through as given.
    unsigned long vm_flags;  // one area 0x10000000-0x10010000 (0: none)
    bool growsdown_ok;
    unsigned long address;
    unsigned long write;
    bool rixi;
    unsigned long epc;
    // For each case, results scripts handle_mm_fault's answers and flags lists the flags each call
    // must receive. A write's flags are the read's plus 1 (0x55 against 0x54), and the retried
    // call gets 0x70.
    std::vector<unsigned> results;
    int signo;  // 0: resolved
    int code;
    std::vector<unsigned> flags;  // handle_mm_fault calls
  } const cases[] = {
      {"no area", 0, true, 0x20000000, 0, false, 0x400100, {}, kSIGSEGV, kMAPERR, {}},
      {"read", VM_READ, true, 0x10000010, 0, false, 0x400100, {}, 0, 0, {0x54}},
      {"write", VM_READ | VM_WRITE, true, 0x10000010, 1, false, 0x400100, {}, 0, 0, {0x55}},
      {"write to read-only", VM_READ, true, 0x10000010, 1, false, 0x400100, {}, kSIGSEGV, kACCERR, {}},
      {"read of no-access", 0x80, true, 0x10000010, 0, false, 0x400100, {}, kSIGSEGV, kACCERR, {}},
      {"exec-only read without RIXI", VM_EXEC, true, 0x10000010, 0, false, 0x400100, {}, 0, 0, {0x54}},
      {"RIXI: fetch from non-exec", VM_READ, true, 0x10000010, 0, true, 0x10000010, {}, kSIGSEGV, kACCERR, {}},
      {"RIXI: read of exec-only", VM_EXEC, true, 0x10000010, 0, true, 0x400100, {}, kSIGSEGV, kACCERR, {}},
      {"RIXI: fetch of exec-only", VM_EXEC, true, 0x10000010, 0, true, 0x10000010, {}, 0, 0, {0x54}},
      {"below a stack", VM_READ | VM_WRITE | VM_GROWSDOWN, true, 0x0ffff000, 1, false, 0x400100, {}, 0, 0, {0x55}},
      {"below a stack that cannot grow", VM_READ | VM_GROWSDOWN, false, 0x0ffff000, 0, false, 0x400100, {},
       kSIGSEGV, kMAPERR, {}},
      {"below a plain area", VM_READ, true, 0x0ffff000, 0, false, 0x400100, {}, kSIGSEGV, kMAPERR, {}},
      {"sigbus", VM_READ, true, 0x10000010, 0, false, 0x400100, {VM_FAULT_SIGBUS}, kSIGBUS, kADRERR, {0x54}},
      {"sigsegv result", VM_READ, true, 0x10000010, 0, false, 0x400100, {VM_FAULT_SIGSEGV}, kSIGSEGV, kACCERR,
       {0x54}},
      {"retry", VM_READ, true, 0x10000010, 0, false, 0x400100, {VM_FAULT_RETRY, 0}, 0, 0, {0x54, 0x70}},
      {"major", VM_READ, true, 0x10000010, 0, false, 0x400100, {VM_FAULT_MAJOR}, 0, 0, {0x54}},
  };
  // Each case starts from a fresh model with a kSIGSEGV handler installed. The area is created
  // only when vm_flags is non-zero, and 0x0ffff000 lies just below it, so those cases go through
  // stack growth.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    signals.clear();
    model = {};
    model.handler = true;  // no report here: the rate limit is tested below
    if (c.vm_flags) model.areas.push_back(vm_area_struct{.start = 0x10000000, .end = 0x10010000, .owner_mm = &mm, .vm_flags = c.vm_flags});
    model.grow_ok = c.growsdown_ok;
    model.results = c.results;
    cpu_data[0].option_bits = c.rixi ? CPU_OPT_RIXI : 0;
    register_frame r = frame(kUserStatus, static_cast<u32>(c.epc));
    // After every case the map's lock must be free again. A case that signals must send exactly
    // one siginfo carrying the fault address, and the fault record must match the address and the
    // access kind.
    __do_page_fault(&r, c.write, c.address);
    EXPECT_EQ(model.fault_flags, c.flags);
    EXPECT_FALSE(rwsem_is_locked(&mm.mmap_sem));
    if (!c.signo) {
      EXPECT_TRUE(signals.empty());
      continue;
    }
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].si_signo, c.signo);
    EXPECT_EQ(signals[0].si_code, c.code);
    EXPECT_EQ(signals[0].si_errno, 0);
    EXPECT_EQ(signals[0].si_addr, c.address);
    EXPECT_EQ(host::last_fault_record().address, c.address);
    EXPECT_EQ(host::last_fault_record().write, c.write != 0);
  }
}

// VM_FAULT_OOM in user mode runs the out-of-memory hook once and sends no signal.
TEST_F(Fault, OutOfMemoryInUserModeRunsTheHandlerAndReturns) {
  model.areas.push_back(vm_area_struct{.start = 0x10000000, .end = 0x10010000, .owner_mm = &mm, .vm_flags = VM_READ});
  model.results = {VM_FAULT_OOM};
  register_frame r = frame(kUserStatus);
  __do_page_fault(&r, 0, 0x10000000);
  EXPECT_EQ(model.ooms, 1);
  EXPECT_TRUE(signals.empty());
}

// The retry has already dropped the lock. With a fatal signal pending, the handler returns without
// a second lookup or a second handle_mm_fault call, and without signalling.
TEST_F(Fault, RetryWithAFatalSignalReturnsAtOnce) {
  model.areas.push_back(vm_area_struct{.start = 0x10000000, .end = 0x10010000, .owner_mm = &mm, .vm_flags = VM_READ});
  model.results = {VM_FAULT_RETRY, 0};
  sigkill_pending = true;
  register_frame r = frame(kUserStatus);
  __do_page_fault(&r, 0, 0x10000000);
  sigkill_pending = false;
  EXPECT_EQ(model.fault_flags, (std::vector<unsigned>{0x54}));
  EXPECT_EQ(model.lookups, 1);
  EXPECT_FALSE(rwsem_is_locked(&mm.mmap_sem)) << "the memory manager dropped it";
  EXPECT_TRUE(signals.empty());
}

// The first fault, made while a kSIGSEGV handler is installed, must print nothing. The next
// twelve, made without a handler, alternate read and write through i & 1. Address 0x10 has no
// area, so all 13 faults are signalled, yet only 10 reports are printed.
TEST_F(Fault, ReportIsRateLimitedAndOnlyWithoutAHandler) {
  model.handler = true;
  register_frame r = frame(kUserStatus, 0x00400104);
  __do_page_fault(&r, 1, 0x00000010);
  EXPECT_EQ(host::printk_raw(), "") << "a task with a kSIGSEGV handler gets no report";
  model.handler = false;
  for (int i = 0; i < 12; i++) {
    register_frame q = frame(kUserStatus, 0x00400104);
    __do_page_fault(&q, i & 1, 0x00000010);
  }
  EXPECT_EQ(signals.size(), 13u);
  const std::string out = host::printk_raw();
  size_t n = 0;
  for (size_t p = out.find("do_page_fault(): sending SIGSEGV"); p != std::string::npos;
       p = out.find("do_page_fault(): sending SIGSEGV", p + 1))
    n++;
  EXPECT_EQ(n, 10u);
  EXPECT_NE(out.find("do_page_fault(): sending SIGSEGV to swapper/0 for invalid read access from 00000010\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("epc = 00400104 in"), std::string::npos);
  EXPECT_NE(out.find("ra  = 00400200 in"), std::string::npos);
}

// Kernel-mode faults on user address 0x40 end at the fix-up. In the delay-slot case cause bit 31
// is set, and epc 0x8000100c is looked up as 0x80001010, giving fix-up 0x80009010.
TEST_F(Fault, KernelFaultOnAUserAddressResumesAtItsFixup) {
  const extable_entry table[] = {{0x80001000, 0x80009000}, {0x80001010, 0x80009010}};
  host::set_exception_table(table, 2);
  struct {
    const char *what;
    bool has_mm;
    bool pagefaults_off;
    u32 epc;
    u32 cause;
    u32 want_epc;
  } const cases[] = {
      {"no address space", false, false, 0x80001000, 0, 0x80009000},
      {"no area", true, false, 0x80001010, 0, 0x80009010},
      {"in a delay slot", true, false, 0x8000100c, 0x80000000, 0x80009010},
      {"page faults disabled", true, true, 0x80001000, 0, 0x80009000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    model = {};
    task->mm = c.has_mm ? &mm : nullptr;
    register_frame r = frame(kKernelStatus, c.epc);
    r.c0_cause |= c.cause;
    // With page faults disabled the handler must not take the map's lock, so find_vma is never
    // called.
    if (c.pagefaults_off) pagefault_disable();
    __do_page_fault(&r, 0, 0x00000040);
    if (c.pagefaults_off) {
      pagefault_enable();
      EXPECT_EQ(model.lookups, 0) << "no lock in atomic context";
    }
    EXPECT_EQ(r.c0_epc, c.want_epc);
    EXPECT_EQ(host::last_fault_record().fixup_address, 0x40u);
    EXPECT_TRUE(signals.empty());
  }
}

// dir stands in for the process directory through pgd_current[0], and swapper_pg_dir gets the
// kernel entry for addr's slot. The fault copies that entry into dir and returns with epc
// unchanged and no lookup. addr + 0x1000 uses the same slot, but its page-table entry is zero, so
// it takes the fix-up.
TEST_F(Fault, VmallocAreaCopiesTheKernelDirectoryEntry) {
  alignas(4096) static pgd_t dir[PTRS_PER_PGD];
  alignas(4096) static pte_t table[PTRS_PER_PTE];
  pgd_init(reinterpret_cast<unsigned long>(dir));
  pgd_init(reinterpret_cast<unsigned long>(dir + USER_PTRS_PER_PGD));
  pagetable_init();
  const unsigned long saved = pgd_current[0];
  pgd_current[0] = reinterpret_cast<unsigned long>(dir);
  const unsigned long addr = 0xe0403000;
  const unsigned idx = addr >> PGDIR_SHIFT;
  std::memset(table, 0, sizeof table);
  // Only the faulting page's slot in the table is non-zero; its neighbour at addr + 0x1000 stays
  // empty.
  table[(addr >> 12) & 1023] = __pte(0x1234000 | 0x1cf);
  swapper_pg_dir[idx] = __pgd(reinterpret_cast<unsigned long>(table));
  register_frame r = frame(kKernelStatus, 0x80001000);
  __do_page_fault(&r, 0, addr);
  EXPECT_EQ(pgd_val(dir[idx]), reinterpret_cast<unsigned long>(table));
  EXPECT_EQ(r.c0_epc, 0x80001000u) << "retried, not fixed up";
  EXPECT_EQ(model.lookups, 0);
  // A page of the same table that is not mapped: the kernel failure path,
  // here resolved by a fix-up.
  const extable_entry fix[] = {{0x80001000, 0x80002000}};
  host::set_exception_table(fix, 1);
  __do_page_fault(&r, 0, addr + 0x1000);
  EXPECT_EQ(r.c0_epc, 0x80002000u);
  // The CPU's directory pointer is restored and pagetable_init runs again, so later tests start
  // from the kernel tables' usual state.
  pgd_current[0] = saved;
  pagetable_init();
}

}  // namespace
