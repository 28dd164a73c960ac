// The watch registers: each pair is WatchLo (address bits 31-3 and the
// I/R/W enables) and WatchHi (M: another pair follows; G; the address mask
// bits 11-3; the I/R/W hit bits, write one to clear).  At most four pairs
// are used.
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/watch.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr u32 WATCH_ENABLES = 7;       // I, R, W
constexpr u32 WATCHHI_MASK = 0xff8;    // address mask bits 11-3
constexpr u32 WATCHHI_FIELDS = 0xfff;  // mask and hit bits
constexpr u32 WATCHHI_M = 0x80000000;  // another pair follows
constexpr u32 WATCHHI_G = 0x40000000;  // match in every address space
// The WatchHi bits a debugger may not set: the three hit bits and bits 15-12. Together with
// WATCHHI_MASK (0xff8) they cover all sixteen bits (0xf007 | 0xff8 = 0xffff), so only mask bits
// get through.
constexpr u32 WATCHHI_REFUSED = 0xf007;

// Only pairs 0-3 can be read here, because the probe reads WatchLo only for the four pairs it
// uses. Any other index hits BUG.
u32 read_watchlo(unsigned n) {
  switch (n) {
    case 0: return read_c0_watchlo0();
    case 1: return read_c0_watchlo1();
    case 2: return read_c0_watchlo2();
    case 3: return read_c0_watchlo3();
    default: BUG();
  }
}

// Takes all eight indices because mips_clear_watch_registers clears every counted pair, up to
// watch_count = 8.
void write_watchlo(unsigned n, u32 v) {
  switch (n) {
    case 0: write_c0_watchlo0(v); break;
    case 1: write_c0_watchlo1(v); break;
    case 2: write_c0_watchlo2(v); break;
    case 3: write_c0_watchlo3(v); break;
    case 4: write_c0_watchlo4(v); break;
    case 5: write_c0_watchlo5(v); break;
    case 6: write_c0_watchlo6(v); break;
    case 7: write_c0_watchlo7(v); break;
    default: BUG();
  }
}

// Reaches index 6 because the probe reads the M bit of pairs 4-6 to count them. Pair 7 is never
// read: the count becomes 8 once pair 6 still reports M.
u32 read_watchhi(unsigned n) {
  switch (n) {
    case 0: return read_c0_watchhi0();
    case 1: return read_c0_watchhi1();
    case 2: return read_c0_watchhi2();
    case 3: return read_c0_watchhi3();
    case 4: return read_c0_watchhi4();
    case 5: return read_c0_watchhi5();
    case 6: return read_c0_watchhi6();
    default: BUG();
  }
}

// Only the four usable pairs are ever written.
void write_watchhi(unsigned n, u32 v) {
  switch (n) {
    case 0: write_c0_watchhi0(v); break;
    case 1: write_c0_watchhi1(v); break;
    case 2: write_c0_watchhi2(v); break;
    case 3: write_c0_watchhi3(v); break;
    default: BUG();
  }
}

// The data of the processor running the call, whereas watch_usable and the ptrace calls go by the
// boot processor.
const cpu_info &this_cpu_data() { return cpu_data[raw_smp_processor_id()]; }

// True only when the option bit is set and the probe found at least one pair.
bool watch_usable() {
  const cpu_info &c = boot_cpu_data();
  return (c.option_bits & CPU_OPT_WATCH) && c.watch_usable > 0;
}

struct regoffset {
  const char *name;
  int offset;
};

// Register names mapped to offsets in the saved frame. The null name ends the search in
// regs_query_register_offset.
constexpr regoffset regoffset_table[] = {
    {"r0", FRAME_R(0)},   {"r1", FRAME_R(1)},   {"r2", FRAME_R(2)},   {"r3", FRAME_R(3)},
    {"r4", FRAME_R(4)},   {"r5", FRAME_R(5)},   {"r6", FRAME_R(6)},   {"r7", FRAME_R(7)},
    {"r8", FRAME_R(8)},   {"r9", FRAME_R(9)},   {"r10", FRAME_R(10)}, {"r11", FRAME_R(11)},
    {"r12", FRAME_R(12)}, {"r13", FRAME_R(13)}, {"r14", FRAME_R(14)}, {"r15", FRAME_R(15)},
    {"r16", FRAME_R(16)}, {"r17", FRAME_R(17)}, {"r18", FRAME_R(18)}, {"r19", FRAME_R(19)},
    {"r20", FRAME_R(20)}, {"r21", FRAME_R(21)}, {"r22", FRAME_R(22)}, {"r23", FRAME_R(23)},
    {"r24", FRAME_R(24)}, {"r25", FRAME_R(25)}, {"r26", FRAME_R(26)}, {"r27", FRAME_R(27)},
    {"r28", FRAME_R(28)}, {"r29", FRAME_R(29)}, {"r30", FRAME_R(30)}, {"r31", FRAME_R(31)},
    {"c0_status", FRAME_STATUS}, {"hi", FRAME_HI}, {"lo", FRAME_LO},
    {"c0_badvaddr", FRAME_BADVADDR}, {"c0_cause", FRAME_CAUSE}, {"c0_epc", FRAME_EPC},
    {nullptr, 0},
};

}  // namespace

// Example: if pair 0 keeps only R and W (t = 6) and every mask bit sticks, watch_masks[0] = 6 |
// 0xff8 = 0xffe. If its WatchHi then lacks M, the count stays 1.
void mips_probe_watch_registers(cpu_info *c) {
  if (!(c->option_bits & CPU_OPT_WATCH)) return;
  // Which enables and mask bits each pair implements: write them all and
  // read back what stuck.
  for (unsigned n = 0; n < 4; n++) {
    write_watchlo(n, WATCH_ENABLES);
    u32 t = read_watchlo(n);
    write_watchlo(n, 0);
    c->watch_masks[n] = static_cast<u16>(t & WATCH_ENABLES);
    // Both counts are raised before the M bit is checked, so the pair just probed is counted even
    // when it is the last one.
    c->watch_count = c->watch_usable = n + 1;
    write_watchhi(n, read_watchhi(n) | WATCHHI_MASK);
    t = read_watchhi(n);
    c->watch_masks[n] = static_cast<u16>(c->watch_masks[n] | (t & WATCHHI_MASK));
    if (!(t & WATCHHI_M)) return;
  }
  // Pairs beyond four are counted, never used.
  for (unsigned n = 4; n < 7; n++) {
    c->watch_count = n + 1;
    if (!(read_watchhi(n) & WATCHHI_M)) return;
  }
  // Reached when pair 6 still reports M: pair 7 exists, and the count stops at eight.
  c->watch_count = 8;
}

// watch_usable must be 1-4, or BUG fires. Pairs are written from the highest index down.
void mips_install_watch_registers(task_struct *t) {
  const mips_watch_state &w = t->thread.watch;
  unsigned cnt = this_cpu_data().watch_usable;
  if (cnt < 1 || cnt > 4) BUG();
  for (unsigned n = cnt; n-- > 0;) {
    write_watchlo(n, w.watchlo[n]);
    // G: every address space; the hit bits are write-one-to-clear.
    write_watchhi(n, w.watchhi[n] | WATCHHI_G | WATCH_ENABLES);
  }
}

void mips_read_watch_registers() {
  mips_watch_state &w = current->thread.watch;
  unsigned cnt = this_cpu_data().watch_usable;
  if (cnt < 1 || cnt > 4) BUG();
  // Keeps only the low twelve bits of WatchHi, that is, the mask and hit bits.
  for (unsigned n = cnt; n-- > 0;) w.watchhi[n] = static_cast<u16>(read_watchhi(n) & WATCHHI_FIELDS);
  // A processor that does not report the condition: take the requested
  // ones as met.
  if (cnt == 1 && !(w.watchhi[0] & WATCH_ENABLES)) w.watchhi[0] = static_cast<u16>(w.watchhi[0] | (w.watchlo[0] & WATCH_ENABLES));
}

// Writing 0 to WatchLo clears the enables. This reaches every counted pair, including those beyond
// the four that are used.
void mips_clear_watch_registers() {
  unsigned cnt = this_cpu_data().watch_count;
  if (cnt < 1 || cnt > 8) BUG();
  for (unsigned n = cnt; n-- > 0;) write_watchlo(n, 0);
}

// style is always 0. All eight slots are written, and slots at or above num_valid are zero.
long ptrace_get_watch_regs(task_struct *child, pt_watch_regs __user *addr) {
  if (!watch_usable() || !access_ok(addr, sizeof(*addr))) return -EIO;
  const cpu_info &c = boot_cpu_data();
  const mips_watch_state &w = child->thread.watch;
  __put_user(u32{0}, &addr->style);
  __put_user(c.watch_usable, &addr->num_valid);
  for (unsigned i = 0; i < 8; i++) {
    bool used = i < c.watch_usable;
    __put_user(used ? w.watchlo[i] : 0u, &addr->watchlo[i]);
    __put_user(static_cast<u16>(used ? (w.watchhi[i] & WATCHHI_FIELDS) : 0), &addr->watchhi[i]);
    __put_user(static_cast<u16>(used ? c.watch_masks[i] : 0), &addr->watch_masks[i]);
  }
  return 0;
}

// Every pair is checked before any is stored, so a rejected pair leaves the child's state as it
// was. Example: a WatchHi of 0x1ff8 gives 0x1000 & 0xf007 = 0x1000, which returns -EINVAL.
long ptrace_set_watch_regs(task_struct *child, pt_watch_regs __user *addr) {
  if (!watch_usable() || !access_ok(addr, sizeof(*addr))) return -EIO;
  unsigned cnt = boot_cpu_data().watch_usable;
  u32 lt[4];
  u16 ht[4];
  for (unsigned i = 0; i < cnt; i++) {
    __get_user(lt[i], &addr->watchlo[i]);
    if (lt[i] & 0x80000000u) return -EINVAL;  // a kernel address
    __get_user(ht[i], &addr->watchhi[i]);
    if (ht[i] & WATCHHI_REFUSED) return -EINVAL;  // only the mask bits may be given
  }
  // TIF_LOAD_WATCH is set only if some pair enables I, R or W. With all enables zero the flag is
  // cleared, although the values are still stored.
  bool enabled = false;
  mips_watch_state &w = child->thread.watch;
  for (unsigned i = 0; i < cnt; i++) {
    enabled |= (lt[i] & WATCH_ENABLES) != 0;
    w.watchlo[i] = lt[i];
    w.watchhi[i] = ht[i];
  }
  if (enabled)
    set_tsk_thread_flag(child, TIF_LOAD_WATCH);
  else
    clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
  return 0;
}

// Only the flag is cleared; the stored pair values stay.
void ptrace_disable(task_struct *child) { clear_tsk_thread_flag(child, TIF_LOAD_WATCH); }

// An exact, case-sensitive match over the table; an unknown name gives -EINVAL.
int regs_query_register_offset(const char *name) {
  for (const regoffset *r = regoffset_table; r->name; r++)
    if (!strcmp(r->name, name)) return r->offset;
  return -EINVAL;
}

}  // namespace varnu
