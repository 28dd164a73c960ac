// External check of the processor primitives: the kernel's own assembly
// copy, fill, string and checksum routines and the inline user-access
// sequences, linked into a static MIPS program run under qemu-mipsel.
//
// User memory is a mapping whose fourth page is inaccessible.  A SIGSEGV
// handler plays the kernel's fault path: it works out the failing address
// from the faulting load or store (base register + offset, what BadVAddr
// holds), looks the instruction up in the exception table, records the
// address in the current thread's fixup_fault_address and resumes at the
// fix-up.  Every result is compared with the reference model
// (copy_model.h).  Prints "prims_qemu: N checks, N failures" and exits 0
// only when nothing failed.
#include <mips/checksum.h>
#include <mips/cpu-info.h>
#include <mips/delay.h>
#include <mips/futex.h>
#include <mips/io.h>
#include <mips/thread_info.h>
#include <varnu/atomic.h>
#include <varnu/atomic_dec_and_lock.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/lockref.h>
#include <varnu/uaccess.h>

#include "copy_model.h"
#include "user_string_cases.h"

using namespace varnu;
using copy_model::u8;

// ---- The routines under test that C code calls by their C names -----------
extern "C" {
// Declared with C linkage so that `::memcpy`, `::memmove` and `::memset` below name the routines
// under test; harness_syscall takes a system call number and six arguments and returns the raw
// result.
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
long harness_syscall(long nr, long a, long b, long c, long d, long e, long f);
int harness_main();
}

// ---- The machine: current thread, task, system calls ------------------------
extern "C" {
// The thread_info the user-access code consults: harness_main points its task at harness_task and
// sets the user access limit, and test_strings switches it to the kernel limit and back.
thread_stack_head harness_thread;
}
// Raw bytes that harness_thread.task points at; only the word at TASK_FIXUP_FAULT_ADDRESS is used,
// and alignas(8) keeps that word aligned for the plain word store in the signal handler.
alignas(8) static unsigned char harness_task[TASK_FIXUP_FAULT_ADDRESS + 16];

// harness_segv writes the computed fault address through this reference before resuming at a
// fix-up, where the kernel's fault path would record it in the task.
static unsigned long &fixup_fault_address() {
  return *reinterpret_cast<unsigned long *>(harness_task + TASK_FIXUP_FAULT_ADDRESS);
}

// Linux MIPS o32 system call numbers, which start at 4000, as qemu-mipsel's user mode takes them.
enum : long {
  SYS_exit_group = 4246,
  SYS_write = 4004,
  SYS_mmap = 4090,
  SYS_munmap = 4091,
  SYS_mprotect = 4125,
  SYS_rt_sigaction = 4194,
};
// MIPS values: MAP_ANONYMOUS is 0x800 on this architecture.
enum : long { PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2 };
enum : long { MAP_PRIVATE = 0x2, MAP_ANONYMOUS = 0x800 };
constexpr int SIGSEGV = 11;
// The layout assumes 4 KiB pages: user spans four of them and boundary is the fourth.
constexpr unsigned long PAGE = 4096;

// Writes to descriptor 1 and ignores the result, so a failed write loses output silently.
static void out(const char *s, unsigned long n) { harness_syscall(SYS_write, 1, (long)s, (long)n, 0, 0, 0); }

// A small formatter: %s %d %u %x %c.
static void print(const char *fmt, ...) {
  // Output beyond 256 bytes is dropped, because put stops storing once buf is full.
  char buf[256];
  unsigned long n = 0;
  auto put = [&](char c) {
    if (n < sizeof(buf)) buf[n++] = c;
  };
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  for (const char *f = fmt; *f; f++) {
    if (*f != '%') {
      put(*f);
      continue;
    }
    // Any letter other than s or c takes the numeric path, in base 16 for x and base 10 otherwise.
    char k = *++f;
    if (k == 's') {
      for (const char *s = __builtin_va_arg(ap, const char *); *s; s++) put(*s);
    } else if (k == 'c') {
      put(static_cast<char>(__builtin_va_arg(ap, int)));
    } else {
      // Every numeric conversion pulls an unsigned long; failed passes all its values as unsigned
      // long, and on this 32-bit target that has the width of int.
      unsigned long v = __builtin_va_arg(ap, unsigned long);
      unsigned base = k == 'x' ? 16 : 10;
      // Negating the unsigned value yields the magnitude: 0xffffffff prints as "-1".
      if (k == 'd' && static_cast<long>(v) < 0) {
        put('-');
        v = -v;
      }
      // Twelve digits are enough, since a 32-bit value needs at most 10 decimal or 8 hex digits.
      char d[12];
      int i = 0;
      // Digits come out least significant first and are put back in reverse; the do-while makes a
      // zero print as "0".
      do {
        d[i++] = "0123456789abcdef"[v % base];
        v /= base;
      } while (v);
      while (i) put(d[--i]);
    }
  }
  // The whole line goes out in one write call.
  __builtin_va_end(ap);
  out(buf, n);
}

// Exit status 2 tells a harness breakdown apart from failed checks, for which harness_main returns
// 1; the loop keeps the noreturn promise should exit_group return.
[[noreturn]] static void fatal(const char *what, unsigned long v) {
  print("prims_qemu: fatal: %s %x\n", what, v);
  harness_syscall(SYS_exit_group, 2, 0, 0, 0, 0, 0);
  for (;;) {
  }
}

// ---- Checks ----------------------------------------------------------------
static unsigned long checks, failures, skipped;

// Every evaluation counts as a check; the variadic part must start with the message and may carry
// up to four values to print.
#define CHECK(cond, ...)                      \
  do {                                        \
    checks++;                                 \
    if (!(cond)) failed(__LINE__, __VA_ARGS__); \
  } while (0)

// Only the first 40 failures are printed, but every one is counted for the summary line.
static void failed(int line, const char *what, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
                   unsigned long d = 0) {
  if (failures++ < 40) print("FAIL line %d: %s (%d %d %d %d)\n", line, what, a, b, c, d);
}

// Xorshift32 with one state for the whole program, so each test's random data depends on the tests
// run before it; a nonzero state never becomes zero.
static u32 rnd_state = 0x12345678;
static u32 rnd() {
  rnd_state ^= rnd_state << 13;
  rnd_state ^= rnd_state >> 17;
  rnd_state ^= rnd_state << 5;
  return rnd_state;
}
static void randomize(u8 *p, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) p[i] = static_cast<u8>(rnd());
}
static void fill_bytes(u8 *p, u8 c, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) p[i] = c;
}
static bool same(const u8 *a, const u8 *b, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}
static bool all(const u8 *a, u8 c, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (a[i] != c) return false;
  return true;
}

// ---- The fault path ----------------------------------------------------------
struct extable_entry {
  // One exception-table entry: the address of an instruction that may fault and the address to
  // resume at; the linker marks the table's ends with __start___ex_table and __stop___ex_table.
  unsigned long insn, fixup;
};
extern "C" const extable_entry __start___ex_table[], __stop___ex_table[];

// faults counts handled faults and last_fault keeps the latest computed address; tests snapshot
// faults before a call to learn how many accesses faulted.
static unsigned long faults, last_fault;

static bool is_load_store(u32 insn) {
  switch (insn >> 26) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:  // lb lh lwl lw lbu lhu lwr
    case 0x28: case 0x29: case 0x2a: case 0x2b: case 0x2e:                        // sb sh swl sw swr
    case 0x30: case 0x38:                                                         // ll sc
      return true;
    default:
      return false;
  }
}

// SPECIAL jr and jalr, every REGIMM branch, j and jal, beq through bgtz and their branch-likely
// forms.
static bool is_branch_or_jump(u32 insn) {
  u32 op = insn >> 26;
  if (op == 0) return (insn & 0x3f) == 0x08 || (insn & 0x3f) == 0x09;  // jr jalr
  if (op == 1) return true;                                            // bltz bgez (and -al)
  return op == 2 || op == 3 || (op >= 4 && op <= 7) || (op >= 0x14 && op <= 0x17);
}

// A linear scan for an exact pc match, which works whatever the table's order; nullptr when no
// entry covers pc.
static const extable_entry *search(unsigned long pc) {
  for (const extable_entry *e = __start___ex_table; e < __stop___ex_table; e++)
    if (e->insn == pc) return e;
  return nullptr;
}

// Plain signal handler: a2 = the sigcontext (pc at 8, register slots of 8
// bytes from 16, low word first).
extern "C" void harness_segv(int, void *, unsigned char *sc) {
  // Writing through this reference changes where the program resumes once the handler returns.
  u32 &pc = *reinterpret_cast<u32 *>(sc + 8);
  // The pc is where the signal was raised, so it is read as the faulting instruction itself.
  u32 insn = *reinterpret_cast<const u32 *>(pc);
  if (!is_load_store(insn)) fatal("SIGSEGV at an instruction that is no load or store, pc", pc);
  // The base register number is in bits 25-21; only the low word of its 8-byte slot is read, which
  // is first on this little-endian target.
  u32 base = *reinterpret_cast<u32 *>(sc + 16 + 8 * ((insn >> 21) & 31));
  // The 16-bit offset is sign-extended before it is added: a base of boundary + 8 with offset
  // 0xfff8, which is -8, gives boundary.
  unsigned long addr = base + static_cast<u32>(static_cast<int>(static_cast<short>(insn & 0xffff)));
  // A fault at an instruction without an entry ends the run, since no fix-up could continue from
  // it.
  const extable_entry *e = search(pc);
  if (!e) fatal("SIGSEGV without an exception-table entry, pc", pc);
  faults++;
  last_fault = addr;
  // Stored where the fix-up code finds it through harness_thread.task.
  fixup_fault_address() = addr;
  // Resuming at the entry's fix-up address instead of the faulting instruction.
  pc = e->fixup;
  *reinterpret_cast<u32 *>(sc + 12) = 0;
}

// A sigaction record in the MIPS kernel layout: flags first, then the handler, then a 128-bit
// mask; with flags 0 the handler gets the sigcontext as its third argument.
static void install_handler() {
  struct {
    u32 flags;
    void (*handler)(int, void *, unsigned char *);
    u32 mask[4];
  } act = {0, harness_segv, {0, 0, 0, 0}};
  // rt_sigaction(SIGSEGV, &act, no old action, a 16-byte mask); any nonzero result is fatal.
  long r = harness_syscall(SYS_rt_sigaction, SIGSEGV, (long)&act, 0, 16, 0, 0);
  if (r) fatal("rt_sigaction", r);
}

// Anonymous read-write pages, at addr if that is free.
static u8 *map(unsigned long addr, unsigned long len) {
  // A private anonymous read-write mapping with descriptor -1 and offset 0; addr is only a hint.
  long r = harness_syscall(SYS_mmap, (long)addr, (long)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Results from -4095 to -1 are negative error numbers; anything else is the mapped address.
  if (r < 0 && r > -4096) return nullptr;
  return reinterpret_cast<u8 *>(r);
}

// User memory: three accessible pages, then the boundary page B that is
// not accessible.
static u8 *user;
// boundary is user + 3 pages and is made PROT_NONE by harness_main; each fault test places its
// buffer so that it ends right at this address.
static u8 *boundary;

// Kernel buffers.
alignas(16) static u8 kbuf_a[2048];
// kbuf_a supplies sources, kbuf_b takes results and kbuf_c holds the image the model expects; the
// largest region used within them is 1024 bytes.
alignas(16) static u8 kbuf_b[2048];
// These buffers sit in this program's static data below 0x80000000, so the user access limit lets
// the user-copy routines reach them without faults.
alignas(16) static u8 kbuf_c[2048];

// Bytes before the fault to try for a copy of n bytes.
template <typename F>
static void for_each_readable(unsigned long n, F f) {
  // k runs from 0 to n - 1, so at least one byte always lies in the inaccessible page; above 64
  // bytes only the ten values at each end and four around n / 2 are kept, which makes 24 values
  // for n = 300 (0-9, 148-151, 290-299).
  for (unsigned long k = 0; k < n; k++) {
    if (n > 64 && k >= 10 && k < n - 10 && (k + 2 < n / 2 || k > n / 2 + 1)) continue;
    f(k);
  }
}

// ---- Exception table ---------------------------------------------------------
static void test_extable() {
  // The word before each entry is read to make sure the instruction is not in a branch delay slot,
  // where the exception pc would be the branch's and the pc lookup would miss; more than 100
  // entries shows the table was found at all.
  unsigned long count = 0;
  for (const extable_entry *e = __start___ex_table; e < __stop___ex_table; e++, count++) {
    u32 insn = *reinterpret_cast<const u32 *>(e->insn);
    u32 before = *reinterpret_cast<const u32 *>(e->insn - 4);
    CHECK(is_load_store(insn), "extable entry on an instruction that is no load or store", e->insn);
    CHECK(!is_branch_or_jump(before), "extable entry in a branch delay slot", e->insn);
  }
  CHECK(count > 100, "extable has entries", count);
}

// ---- Copies ------------------------------------------------------------------
enum class copy_kind { memcpy_, copy_user, inatomic };

// Puts every kind's result in the "bytes not copied" form: memcpy returning dst counts as 0, any
// other return value as 0xdead.
static unsigned long do_copy(copy_kind k, void *dst, const void *src, unsigned long n) {
  switch (k) {
    case copy_kind::memcpy_: {
      void *r = ::memcpy(dst, src, n);
      return r == dst ? 0 : 0xdead;
    }
    case copy_kind::copy_user:
      return __copy_from_user(dst, src, n);
    default:
      return __copy_from_user_inatomic(dst, src, n);
  }
}

// The source buffer and destination buffer are each laid out as 64 + alignment guard bytes, the n
// bytes, then the rest of n + 136: for da = 3 that is 67 guard bytes, then n bytes, then 69 guard
// bytes.
static void test_copy_no_fault() {
  static const copy_kind kinds[] = {copy_kind::memcpy_, copy_kind::copy_user, copy_kind::inatomic};
  for (copy_kind k : kinds)
    for (unsigned sa = 0; sa < 4; sa++)
      for (unsigned da = 0; da < 4; da++)
        for (unsigned long n = 0; n <= 300; n++) {
          u8 *src = kbuf_a + 64 + sa, *dst = kbuf_b + 64 + da;
          randomize(kbuf_a, n + 136);
          fill_bytes(kbuf_b, 0xee, n + 136);
          unsigned long r = do_copy(k, dst, src, n);
          CHECK(r == 0, "copy result", (int)k, sa, da, n);
          CHECK(same(dst, src, n), "copied bytes", (int)k, sa, da, n);
          CHECK(all(kbuf_b, 0xee, 64 + da) && all(dst + n, 0xee, 72 - da), "bytes around the copy", (int)k, sa,
                da, n);
        }
}

// Source ends k bytes into the copy, at the inaccessible page.
static void test_copy_read_fault() {
  // Only the user-copy forms, because memcpy has no exception-table entries to resume at.
  static const copy_kind kinds[] = {copy_kind::copy_user, copy_kind::inatomic};
  for (copy_kind k : kinds)
    for (unsigned da = 0; da < 4; da++)
      for (unsigned long n = 1; n <= 300; n++)
        for_each_readable(n, [&](unsigned long readable) {
          // The source begins exactly readable bytes before the boundary, so the copy must fault
          // at byte readable.
          u8 *src = boundary - readable, *dst = kbuf_b + 64 + da;
          randomize(src, readable);
          fill_bytes(kbuf_b, 0xee, n + 136);
          fill_bytes(kbuf_c, 0xee, n + 136);
          u8 *want = kbuf_c + 64 + da;
          // The model copies the readable bytes and, for copy_from_user only (last argument true),
          // zeroes the rest of the n-byte destination; what it returns is the count the routine
          // must report as not copied.
          unsigned long want_r = copy_model::copy(want, src, n, readable, n, k == copy_kind::copy_user);
          unsigned long f = faults;
          // The copy_user kind goes through copy_from_user here, which adds the range check around
          // the copy.
          unsigned long r = k == copy_kind::copy_user ? copy_from_user(dst, src, n) : do_copy(k, dst, src, n);
          CHECK(r == want_r, "bytes not copied after a read fault", (int)k, da, n, readable);
          CHECK(same(kbuf_b, kbuf_c, n + 136), "destination after a read fault", (int)k, da, n, readable);
          // The fault address may lie up to 7 bytes past the boundary, but never before it.
          CHECK(faults > f && last_fault >= (unsigned long)boundary && last_fault < (unsigned long)boundary + 8,
                "fault address", (int)k, n, readable, last_fault - (unsigned long)boundary);
        });
}

// Destination ends k bytes into the copy.
static void test_copy_write_fault() {
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned long n = 1; n <= 300; n++)
      for_each_readable(n, [&](unsigned long writable) {
        // Exactly writable bytes fit before the boundary; a 400-byte window below it is poisoned
        // and mirrored in kbuf_c, so any stray byte in it shows.
        u8 *dst = boundary - writable, *src = kbuf_a + 64 + sa;
        randomize(kbuf_a, n + 136);
        fill_bytes(boundary - 400, 0xee, 400);
        fill_bytes(kbuf_c, 0xee, 400);
        // Full source, limited destination, no zeroing: the model writes writable bytes into the
        // mirrored window at the same offset as dst.
        unsigned long want_r = copy_model::copy(kbuf_c + 400 - writable, src, n, n, writable, false);
        unsigned long r = copy_to_user(dst, src, n);
        CHECK(r == want_r, "bytes not copied after a write fault", sa, n, writable);
        CHECK(same(boundary - 400, kbuf_c, 400), "destination after a write fault", sa, n, writable);
      });
}

// Ranges that start inside the inaccessible page, at every alignment: the
// first access faults, nothing is done.
static void test_fault_at_start() {
  // j covers every byte alignment of a start inside the page, so no routine can dodge a fault on
  // its first access.
  for (unsigned j = 0; j < 4; j++)
    for (unsigned long n = 1; n <= 70; n++) {
      u8 *bad = boundary + j;
      fill_bytes(kbuf_b, 0xee, 200);
      // copy_from_user must report every byte as not copied, zero all n destination bytes, and
      // leave the 8 poison bytes after them alone.
      CHECK(copy_from_user(kbuf_b + 8, bad, n) == n && all(kbuf_b + 8, 0, n) && all(kbuf_b + 8 + n, 0xee, 8),
            "copy_from_user of an inaccessible start", j, n);
      fill_bytes(kbuf_b, 0xee, 200);
      // The in-atomic form reports the same count but writes nothing at all.
      CHECK(__copy_from_user_inatomic(kbuf_b + 8, bad, n) == n && all(kbuf_b, 0xee, 200),
            "inatomic copy of an inaccessible start", j, n);
      CHECK(copy_to_user(bad, kbuf_a + (n & 3), n) == n, "copy_to_user to an inaccessible start", j, n);
      CHECK(clear_user(bad, n) == n, "clear_user of an inaccessible start", j, n);
      int err = 0;
      CHECK(__csum_partial_copy_to_user(kbuf_a, bad, n, 0, &err) == 0xffffffff && err == -EFAULT,
            "csum copy to an inaccessible start", j, n);
    }
}

// Offsets from -9 to 9 between src and dst overlap in both directions and include dst = src; the
// model applies the same move to kbuf_c as a copy of kbuf_a.
static void test_memmove() {
  for (unsigned long n = 0; n <= 40; n++)
    for (int d = -9; d <= 9; d++)
      for (unsigned a = 0; a < 4; a++) {
        u8 *src = kbuf_a + 64 + a, *dst = src + d;
        randomize(kbuf_a, 160);
        for (int i = 0; i < 160; i++) kbuf_c[i] = kbuf_a[i];
        copy_model::move(kbuf_c + (dst - kbuf_a), kbuf_c + (src - kbuf_a), n);
        void *r = ::memmove(dst, src, n);
        // d is logged as d + 100, so 91 stands for -9.
        CHECK(r == dst, "memmove result", n, d + 100, a);
        CHECK(same(kbuf_a, kbuf_c, 160), "memmove bytes", n, d + 100, a);
      }
  // dst = src + 1, n = 4: the backward byte copy.
  u8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ::memmove(b + 1, b, 4);
  // Moving 1 2 3 4 up one place must give 1 1 2 3 4; a forward byte copy would smear the first 1
  // over all four.
  const u8 want[8] = {1, 1, 2, 3, 4, 6, 7, 8};
  CHECK(same(b, want, 8), "memmove dst = src + 1");
}

// ---- Fills -------------------------------------------------------------------
static void test_fill() {
  // 0 and two alternating patterns, to show the fill byte is spread into every lane of a word.
  static const int bytes[] = {0, 0xa5, 0x5a};
  for (int c : bytes)
    for (unsigned a = 0; a < 4; a++)
      for (unsigned long n = 0; n <= 300; n++) {
        fill_bytes(kbuf_a, 0xee, n + 136);
        u8 *s = kbuf_a + 64 + a;
        void *r = ::memset(s, c, n);
        CHECK(r == s, "memset result", c, a, n);
        CHECK(all(s, static_cast<u8>(c), n), "memset bytes", c, a, n);
        // The same guard layout as the copies: 64 + a bytes before the n bytes and 72 - a after
        // them.
        CHECK(all(kbuf_a, 0xee, 64 + a) && all(s + n, 0xee, 72 - a), "bytes around memset", c, a, n);
      }
  for (unsigned a = 0; a < 4; a++)
    for (unsigned long n = 0; n <= 300; n++) {
      // clear_user on the accessible user pages, where it must clear all n bytes and return 0.
      u8 *s = user + 64 + a;
      fill_bytes(user, 0xee, n + 136);
      unsigned long r = clear_user(s, n);
      CHECK(r == 0, "clear_user result", a, n);
      CHECK(all(s, 0, n) && all(user, 0xee, 64 + a) && all(s + n, 0xee, 72 - a), "clear_user bytes", a, n);
    }
  // Fill ending k bytes in, at the inaccessible page.
  for (unsigned long n = 1; n <= 300; n++)
    for_each_readable(n, [&](unsigned long writable) {
      fill_bytes(boundary - 400, 0xee, 400);
      fill_bytes(kbuf_c, 0xee, 400);
      // The model zeroes writable bytes and returns n - writable, the count clear_user must
      // report.
      unsigned long want_r = copy_model::fill(kbuf_c + 400 - writable, 0, n, writable);
      unsigned long r = clear_user(boundary - writable, n);
      CHECK(r == want_r, "bytes not cleared after a fault", n, writable);
      CHECK(same(boundary - 400, kbuf_c, 400), "bytes after a clear fault", n, writable);
    });
}

// ---- Strings -----------------------------------------------------------------
static void test_strings() {
  // At user + 128 the string and its 40 working bytes stay well inside the first accessible page.
  char *u = reinterpret_cast<char *>(user) + 128;
  // A string of len characters, then NUL, then more characters.
  for (long len = 0; len <= user_string_cases::kMaxLen; len++)
    for (long n = 0; n <= user_string_cases::kMaxLimit; n++) {
      for (int i = 0; i < 40; i++) u[i] = static_cast<char>('a' + i % 26);
      u[len] = 0;
      // Counts include the terminating NUL: strlen_user of a len-character string returns len + 1.
      CHECK(strnlen_user(u, n) == user_string_cases::strnlen(len, n), "strnlen_user", len, n);
      CHECK(strlen_user(u) == len + 1, "strlen_user", len);
      char *d = reinterpret_cast<char *>(kbuf_b);
      fill_bytes(kbuf_b, 0xee, 64);
      CHECK(strncpy_from_user(d, u, n) == user_string_cases::strncpy(len, n), "strncpy_from_user result", len, n);
      const long written = user_string_cases::strncpy_written(len, n);
      // Only the bytes the table says are written may change; the 20 bytes after them must keep
      // their poison.
      bool ok = same(kbuf_b, reinterpret_cast<u8 *>(u), written) && all(kbuf_b + written, 0xee, 20);
      CHECK(ok, "strncpy_from_user bytes", len, n);
    }
  // The table's cases: "abc" with n = 2 and n = 10.
  u[0] = 'a', u[1] = 'b', u[2] = 'c', u[3] = 0;
  // Without a NUL in the first n bytes the result is n + 1: 3 for n = 2; with one it is the length
  // plus the NUL: 4 for n = 10.
  CHECK(strnlen_user(u, 2) == 3, "strnlen_user(\"abc\", 2)");
  CHECK(strnlen_user(u, 10) == 4, "strnlen_user(\"abc\", 10)");

  // A string that runs into the inaccessible page after k characters.
  for (long k = 0; k <= user_string_cases::kMaxReadable; k++) {
    // k 'x' bytes and no NUL before the boundary, so each routine must either stop at its limit or
    // fault.
    char *s = reinterpret_cast<char *>(boundary) - k;
    for (long i = 0; i < k; i++) s[i] = 'x';
    char *d = reinterpret_cast<char *>(kbuf_b);
    for (const auto &c : user_string_cases::into_fault) {
      const long n = k + c.extra;
      long r = c.o == user_string_cases::op::strnlen  ? strnlen_user(s, n)
               : c.o == user_string_cases::op::strlen ? strlen_user(s)
                                                      : strncpy_from_user(d, s, n);
      CHECK(r == user_string_cases::into_fault_result(c, k, -EFAULT), "string routine into a fault",
            static_cast<unsigned long>(c.o), k, c.extra);
    }
  }

  // Kernel addresses from a user thread: refused without touching them.
  unsigned long f = faults;
  // 0x80001000 lies above the user access limit, so every routine must refuse it before any
  // access; the unchanged fault count shows nothing was read.
  const char *kaddr = reinterpret_cast<const char *>(0x80001000);
  CHECK(strnlen_user(kaddr, 10) == 0, "strnlen_user of a kernel address");
  CHECK(strlen_user(kaddr) == 0, "strlen_user of a kernel address");
  CHECK(__strnlen_user_nocheck_asm(kaddr, 10) == 0, "nocheck strnlen of a kernel address in a user thread");
  CHECK(strncpy_from_user(reinterpret_cast<char *>(kbuf_b), kaddr, 10) == -EFAULT,
        "strncpy_from_user of a kernel address");
  CHECK(faults == f, "kernel addresses refused without an access", faults - f);

  // A kernel thread (limit 0) reads any address.
  harness_thread.access_limit = KERNEL_ACCESS_LIMIT;
  // "kernel" is 6 characters: both lengths count the NUL as the seventh, and strncpy_from_user
  // reports the 6 copied.
  static const char text[] = "kernel";
  CHECK(strnlen_user(text, 100) == 7 && strlen_user(text) == 7, "kernel-thread strnlen");
  CHECK(strncpy_from_user(reinterpret_cast<char *>(kbuf_b), text, 100) == 6, "kernel-thread strncpy");
  // The user limit is put back because the tests after this one rely on it.
  harness_thread.access_limit = USER_ACCESS_LIMIT;

  // The last user page, just below 0x80000000, when it can be mapped: a
  // string running into the boundary is a fault, not a read of kernel
  // memory.
  // (A hint, not MAP_FIXED: nothing already mapped there is replaced.)
  u8 *top = map(0x7ffff000, PAGE);
  // The hint may be ignored; a mapping placed elsewhere is undone and the checks below are counted
  // as skipped.
  if (top != reinterpret_cast<u8 *>(0x7ffff000)) {
    if (top) harness_syscall(SYS_munmap, (long)top, PAGE, 0, 0, 0, 0);
    skipped++;
    print("prims_qemu: skipped: the page below 0x80000000 cannot be mapped here\n");
    return;
  }
  // Sixteen bytes from 0x7ffffff0 to 0x7fffffff, no NUL: n = 16 ends the search at the limit (17),
  // while n = 17 would need the byte at 0x80000000 and is refused (0).
  char *s = reinterpret_cast<char *>(0x7ffffff0);
  for (int i = 0; i < 16; i++) s[i] = 'y';
  f = faults;
  CHECK(strnlen_user(s, 16) == 17, "strnlen_user up to the boundary");
  CHECK(strnlen_user(s, 17) == 0, "strnlen_user into the boundary");
  CHECK(strlen_user(s) == 0, "strlen_user into the boundary");
  // 15 bytes end at 0x7ffffffe, below the boundary, and copy in full.
  CHECK(strncpy_from_user(reinterpret_cast<char *>(kbuf_b), s, 15) == 15, "strncpy_from_user below the boundary");
  // src + count reaching 0x80000000 fails the crossing test even though no
  // byte beyond was read.
  CHECK(strncpy_from_user(reinterpret_cast<char *>(kbuf_b), s, 16) == -EFAULT,
        "strncpy_from_user up to the boundary");
  CHECK(strncpy_from_user(reinterpret_cast<char *>(kbuf_b), s, 100) == -EFAULT,
        "strncpy_from_user into the boundary");
  CHECK(faults == f, "the boundary is never crossed", faults - f);
  // Unmapped again, so that 0x7ffff000 is free for later tests.
  harness_syscall(SYS_munmap, 0x7ffff000, PAGE, 0, 0, 0, 0);
}

// ---- Single values -------------------------------------------------------------
static void test_single_values() {
  // Each value goes to a naturally aligned slot: the byte at p, the half at p + 2, the word at p +
  // 4, the double at p + 8.
  u8 *p = user + 256;
  CHECK(put_user(static_cast<u8>(0x12), p) == 0 && put_user(static_cast<u16>(0x3456), (u16 *)(p + 2)) == 0 &&
            put_user(0x789abcdeu, (u32 *)(p + 4)) == 0 && put_user(0x0123456789abcdefULL, (u64 *)(p + 8)) == 0,
        "put_user");
  u8 b = 0;
  u16 h = 0;
  u32 w = 0;
  u64 d = 0;
  CHECK(get_user(b, p) == 0 && b == 0x12, "get_user u8", b);
  CHECK(get_user(h, (u16 *)(p + 2)) == 0 && h == 0x3456, "get_user u16", h);
  CHECK(get_user(w, (u32 *)(p + 4)) == 0 && w == 0x789abcde, "get_user u32", w);
  CHECK(get_user(d, (u64 *)(p + 8)) == 0 && d == 0x0123456789abcdefULL, "get_user u64", (u32)d, (u32)(d >> 32));
  signed char sc = 0;
  p[16] = 0x80;
  // A signed char load must sign-extend: the byte 0x80 becomes -128.
  CHECK(get_user(sc, (signed char *)(p + 16)) == 0 && sc == -128, "get_user signed char", sc);
  int *ip = nullptr;
  *(int **)(p + 20) = (int *)0x1234;
  CHECK(get_user(ip, (int **)(p + 20)) == 0 && ip == (int *)0x1234, "get_user pointer");

  unsigned long f = faults;
  w = 7;
  // get_user zeroes its destination on a fault, so the 7 placed first must become 0.
  CHECK(get_user(w, (u32 *)boundary) == -EFAULT && w == 0, "get_user fault", w);
  d = 7;
  // Half of the 8 bytes are readable and the other half fault; the whole value is still zeroed.
  // Each of these four calls faults once, for f + 4.
  CHECK(get_user(d, (u64 *)(boundary - 4)) == -EFAULT && d == 0, "get_user u64 half in a fault", (u32)d);
  CHECK(put_user(1u, (u32 *)boundary) == -EFAULT, "put_user fault");
  CHECK(put_user(1ULL, (u64 *)(boundary - 4)) == -EFAULT, "put_user u64 half in a fault");
  CHECK(faults == f + 4, "single-value faults taken", faults - f);

  f = faults;
  w = 7;
  // These ranges are refused by the limit check before any access, so none of them may add a
  // fault.
  CHECK(get_user(w, (u32 *)0x80000000) == -EFAULT && w == 0, "get_user of a kernel address", w);
  CHECK(put_user(1u, (u32 *)0x80000000) == -EFAULT, "put_user of a kernel address");
  // A 4-byte read at 0x7ffffffe would end at 0x80000002, across the limit.
  CHECK(get_user(w, (u32 *)0x7ffffffe) == -EFAULT, "get_user ending above 0x80000000");
  fill_bytes(kbuf_a, 0xee, 16);
  // 8 bytes from 0x7ffffff8 end at 0x80000000; the range is refused though its last byte is
  // 0x7fffffff, and the destination is zeroed while kbuf_a[8] keeps its poison.
  CHECK(copy_from_user(kbuf_a, (void *)0x7ffffff8, 8) == 8 && all(kbuf_a, 0, 8) && kbuf_a[8] == 0xee,
        "copy_from_user ending at 0x80000000 refused and zeroed");
  CHECK(copy_to_user((void *)0x80000000, kbuf_a, 8) == 8, "copy_to_user of a kernel address");
  CHECK(clear_user((void *)0x90000000, 8) == 8, "clear_user of a kernel address");
  CHECK(faults == f, "refused ranges never accessed", faults - f);
}

// ---- Checksums -----------------------------------------------------------------
static u32 want_csum(const u8 *p, unsigned long n, u32 sum) {
  // The model's 16-bit one's-complement sum, inverted and masked to 16 bits, is what csum_fold of
  // a correct csum_partial result gives.
  return ~copy_model::rfc1071_sum16(p, n, sum) & 0xffff;
}

static void test_csum_partial() {
  const u8 three[3] = {1, 2, 3};
  // Read little-endian, 01 02 03 gives 0x0201 + 0x0003 = 0x0204, whose complement is 0xfdfb.
  CHECK(csum_fold(csum_partial(three, 3, 0)) == 0xfdfb, "csum of 01 02 03", csum_fold(csum_partial(three, 3, 0)));
  kbuf_a[1] = 1, kbuf_a[2] = 2, kbuf_a[3] = 3;
  // Same bytes at an odd address: the byte-swapped path must give the same sum.
  CHECK(csum_fold(csum_partial(kbuf_a + 1, 3, 0)) == 0xfdfb, "csum of 01 02 03 at an odd address");
  for (unsigned a = 0; a < 8; a++)
    for (unsigned long n = 0; n <= 300; n++) {
      randomize(kbuf_a, n + 8);
      // Odd lengths get a random starting sum and even lengths start from 0, so both cases are
      // covered.
      u32 sum = n & 1 ? rnd() : 0;
      CHECK(csum_fold(csum_partial(kbuf_a + a, n, sum)) == want_csum(kbuf_a + a, n, sum), "csum_partial", a, n);
    }
  // Random buffers up to 4 KiB, odd starts included.
  for (int i = 0; i < 600; i++) {
    // The first three runs use fixed lengths 1500, 4096 and 64; the user pages hold 4096 bytes at
    // any start from 0 to 7.
    unsigned long n = i < 3 ? (i == 0 ? 1500 : i == 1 ? 4096 : 64) : rnd() % 1700;
    unsigned a = rnd() % 8;
    u8 *p = user + a;
    randomize(p, n);
    u32 sum = rnd();
    CHECK(csum_fold(csum_partial(p, n, sum)) == want_csum(p, n, sum), "csum_partial random", a, n);
  }
  // All-ones data: carries on every addition.
  fill_bytes(kbuf_a, 0xff, 1024);
  // With all-ones data and a starting sum of 0xffffffff every addition carries, including the
  // end-around carry.
  static const unsigned long lengths[] = {0, 1, 2, 63, 64, 1000};
  for (unsigned long n : lengths)
    CHECK(csum_fold(csum_partial(kbuf_a + 1, n, 0xffffffff)) == want_csum(kbuf_a + 1, n, 0xffffffff),
          "csum of ones", n);
}

static void test_csum_copy() {
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned da = 0; da < 4; da++)
      for (unsigned long n = 0; n <= 300; n++) {
        u8 *src = kbuf_a + 64 + sa, *dst = kbuf_b + 64 + da;
        randomize(kbuf_a, n + 136);
        fill_bytes(kbuf_b, 0xee, n + 136);
        u32 sum = rnd();
        int err = 12345;
        // Odd lengths go through __csum_partial_copy_kernel, even lengths through
        // csum_partial_copy_nocheck; err starts at 12345 to catch any write to it.
        u32 r = n & 1 ? __csum_partial_copy_kernel(src, dst, n, sum, &err) : csum_partial_copy_nocheck(src, dst, n, sum);
        CHECK(csum_fold(r) == want_csum(src, n, sum), "csum copy sum", sa, da, n);
        CHECK(err == 12345, "csum copy error untouched", sa, da, n);
        CHECK(same(dst, src, n) && all(kbuf_b, 0xee, 64 + da) && all(dst + n, 0xee, 72 - da), "csum copy bytes", sa,
              da, n);
      }
  // Read fault: sum of what was copied, the rest zeroed, -EFAULT.
  for (unsigned da = 0; da < 4; da++)
    for (unsigned long n = 1; n <= 300; n++)
      for_each_readable(n, [&](unsigned long readable) {
        u8 *src = boundary - readable, *dst = kbuf_b + 64 + da;
        randomize(src, readable);
        fill_bytes(kbuf_b, 0xee, n + 136);
        fill_bytes(kbuf_c, 0xee, n + 136);
        // The model copies the readable bytes and zeroes the rest of the n-byte destination.
        copy_model::copy(kbuf_c + 64 + da, src, n, readable, n, true);
        u32 sum = rnd();
        int err = 0;
        // The sum returned must cover only the readable bytes that were copied, plus the starting
        // sum.
        u32 r = __csum_partial_copy_from_user(src, dst, n, sum, &err);
        CHECK(err == -EFAULT, "csum copy read fault error", da, n, readable);
        CHECK(csum_fold(r) == want_csum(src, readable, sum), "csum copy read fault sum", da, n, readable);
        CHECK(same(kbuf_b, kbuf_c, n + 136), "csum copy read fault bytes", da, n, readable);
      });
  // Write fault: -EFAULT and 0xffffffff.
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned long n = 1; n <= 300; n += 7)
      for_each_readable(n, [&](unsigned long writable) {
        int err = 0;
        // On a write fault the result is 0xffffffff however many bytes were written.
        u32 r = __csum_partial_copy_to_user(kbuf_a + sa, boundary - writable, n, 5, &err);
        CHECK(err == -EFAULT && r == 0xffffffff, "csum copy write fault", sa, n, writable);
      });
}

// ---- I/O ports and delays --------------------------------------------------------
static void test_io_and_delay() {
  // With the port base at its initial value ioport_map refuses; once 0xb0000000 is set, port 0x10
  // maps to 0xb0000010 and ports from 0x10000 up are refused; the base is set back to -1
  // afterward.
  CHECK(ioport_map(0x10, 1) == nullptr, "ioport_map without a port base");
  mips_io_port_base = 0xb0000000;
  CHECK(ioport_map(0x10, 1) == (void *)0xb0000010, "ioport_map");
  CHECK(ioport_map(0xffff, 1) == (void *)0xb000ffff, "ioport_map of the last port");
  CHECK(ioport_map(0x10000, 1) == nullptr, "ioport_map(0x10000)");
  mips_io_port_base = static_cast<unsigned long>(-1);
  u32 v = 0x11223344;
  // On this little-endian target the word 0x11223344 is stored as 44 33 22 11, so the big-endian
  // reads give 0x44332211 and, from the first two bytes, 0x4433.
  CHECK(ioread32be(&v) == 0x44332211 && ioread16be(&v) == 0x4433, "ioread be");
  iowrite32be(0xaabbccdd, &v);
  CHECK(v == 0xddccbbaa, "iowrite32be", v);
  // Only returning is checked, for a count of zero and a nonzero one.
  __delay(0);
  __delay(1000);
}

// ---- LL/SC atomics, the ticket lock and lock references ------------------------
// (The paths that disable interrupts need CP0 and run in the simulator.)
static void test_llsc() {
  // Selects the LL/SC forms, since the other paths need CP0, which a user program cannot reach.
  cpu_data[0].option_bits = CPU_OPT_LLSC;
  atomic_t v = ATOMIC_INIT(0x7fffffff);
  // 0x7fffffff + 1 wraps to 0x80000000.
  CHECK(atomic_add_return(1, &v) == (int)0x80000000, "atomic_add_return wraps");
  CHECK(atomic_fetch_sub(1, &v) == (int)0x80000000 && atomic_read(&v) == 0x7fffffff, "atomic_fetch_sub");
  atomic_set(&v, 0xf0);
  // The && chain fixes the order: or 0x0f makes 0xff and returns 0xf0, and 0x3c makes 0x3c and
  // returns 0xff, xor 0xff makes 0xc3 and returns 0x3c.
  CHECK(atomic_fetch_or(0x0f, &v) == 0xf0 && atomic_fetch_and(0x3c, &v) == 0xff && atomic_fetch_xor(0xff, &v) == 0x3c &&
            atomic_read(&v) == 0xc3,
        "atomic bit operations");
  atomic_add(5, &v);
  atomic_sub(3, &v);
  // 0xc3 + 5 - 3 = 0xc5.
  CHECK(atomic_read(&v) == 0xc5, "atomic_add and atomic_sub", atomic_read(&v));
  CHECK(atomic_cmpxchg(&v, 1, 2) == 0xc5 && atomic_read(&v) == 0xc5, "failing cmpxchg");
  CHECK(atomic_cmpxchg(&v, 0xc5, 2) == 0xc5 && atomic_read(&v) == 2, "cmpxchg");
  CHECK(atomic_xchg(&v, -1) == 2 && atomic_read(&v) == -1, "xchg");

  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  // The upper half is the next ticket and the lower half the one being served: one lock makes
  // 0x00010000, unlock makes 0x00010001, and the trylock and unlock that follow make 0x00020002.
  CHECK(lock.slock == 0x00010000 && !spin_trylock(&lock), "ticket lock taken", lock.slock);
  spin_unlock(&lock);
  CHECK(lock.slock == 0x00010001 && spin_trylock(&lock), "ticket lock released", lock.slock);
  spin_unlock(&lock);

  atomic_set(&v, 2);
  // A count of 2 drops to 1 without touching the lock, whose word stays 0x00020002.
  CHECK(_atomic_dec_and_lock(&v, &lock) == 0 && atomic_read(&v) == 1 && lock.slock == 0x00020002,
        "dec_and_lock of 2 leaves the lock alone", lock.slock);
  CHECK(_atomic_dec_and_lock(&v, &lock) == 1 && atomic_read(&v) == 0 && spin_is_locked(&lock),
        "dec_and_lock of 1 returns with the lock held");
  spin_unlock(&lock);

  // From 1, lockref_get makes 2 and lockref_get_not_zero makes 3; lockref_put_or_lock then drops
  // to 2 unlocked, but at 1 it returns 0 holding the lock with the count unchanged.
  lockref lr = {__SPIN_LOCK_UNLOCKED, 1};
  lockref_get(&lr);
  CHECK(lockref_get_not_zero(&lr) == 1 && lr.count == 3, "lockref_get", lr.count);
  CHECK(lockref_put_or_lock(&lr) == 1 && lr.count == 2 && !spin_is_locked(&lr.lock), "lockref_put_or_lock");
  lr.count = 1;
  CHECK(lockref_put_or_lock(&lr) == 0 && lr.count == 1 && spin_is_locked(&lr.lock), "lockref_put_or_lock of 1");
  lockref_mark_dead(&lr);
  spin_unlock(&lr.lock);
  // The mark is made with the lock held; afterwards lockref_get_not_dead refuses, and the count
  // stays -128.
  CHECK(lockref_get_not_dead(&lr) == 0 && lr.count == -128 && !spin_is_locked(&lr.lock), "dead lockref");
}

// ---- Atomic operations on futex words ----------------------------------------
static void test_futex_atomics() {
  cpu_data[0].option_bits = CPU_OPT_LLSC;
  // The word lies in the accessible user page, 8 bytes below the boundary.
  u32 *w = reinterpret_cast<u32 *>(boundary - 8);
  const struct {
    int op;
    u32 before, oparg, after;
  } ops[] = {{0, 5, 9, 9}, {1, 0xffffffff, 2, 1}, {2, 0xf0, 0x0f, 0xff}, {3, 0xff, 0x0f, 0xf0}, {4, 0x55, 0xff, 0xaa}};
  for (const auto &c : ops) {
    *w = c.before;
    int old = 0;
    CHECK(arch_futex_atomic_op_inuser(c.op, c.oparg, &old, w) == 0 && static_cast<u32>(old) == c.before &&
              *w == c.after,
          "futex operation", c.op, *w);
  }
  int old = 7;
  *w = 3;
  // An unknown operation returns -ENOSYS and touches neither the word nor old.
  CHECK(arch_futex_atomic_op_inuser(5, 1, &old, w) == -ENOSYS && *w == 3 && old == 7, "futex operation 5");
  unsigned long f = faults;
  // A word in the inaccessible page faults exactly once and returns -EFAULT with old unchanged.
  CHECK(arch_futex_atomic_op_inuser(1, 1, &old, reinterpret_cast<u32 *>(boundary)) == -EFAULT && old == 7 &&
            faults == f + 1,
        "futex operation on an inaccessible word");
  u32 v = 0;
  *w = 10;
  // v receives the value found: 10 matches and becomes 11, then an expected 10 no longer matches
  // and 11 stays.
  CHECK(futex_atomic_cmpxchg_inatomic(&v, w, 10, 11) == 0 && v == 10 && *w == 11, "futex cmpxchg", v, *w);
  CHECK(futex_atomic_cmpxchg_inatomic(&v, w, 10, 12) == 0 && v == 11 && *w == 11, "failing futex cmpxchg", v, *w);
  CHECK(futex_atomic_cmpxchg_inatomic(&v, reinterpret_cast<u32 *>(boundary + 4), 0, 1) == -EFAULT &&
            faults == f + 2,
        "futex cmpxchg on an inaccessible word");
  cpu_data[0].option_bits = 0;
  // Without LL/SC the exchange returns -ENOSYS and leaves the word alone; LL/SC is restored right
  // after.
  CHECK(futex_atomic_cmpxchg_inatomic(&v, w, 11, 1) == -ENOSYS && *w == 11, "futex cmpxchg without LL/SC");
  cpu_data[0].option_bits = CPU_OPT_LLSC;
}

namespace varnu {
// A BUG raised in the code under test ends the run with exit status 2 through fatal.
void __bug(const char *, int line) { fatal("BUG at line", line); }
}  // namespace varnu

int harness_main() {
  // The thread and handler are set up before any user access, since a fault needs both the handler
  // and the task slot it writes.
  harness_thread.task = reinterpret_cast<task_struct *>(harness_task);
  harness_thread.access_limit = USER_ACCESS_LIMIT;
  install_handler();
  // Address 0 lets the kernel choose where the four pages go.
  user = map(0, 4 * PAGE);
  if (!user) fatal("mmap", 0);
  boundary = user + 3 * PAGE;
  // The fourth page becomes inaccessible; every fault test relies on it.
  if (harness_syscall(SYS_mprotect, (long)boundary, PAGE, PROT_NONE, 0, 0, 0)) fatal("mprotect", 0);

  // The tests share rnd_state, so this order also fixes the random data each one sees.
  test_extable();
  test_copy_no_fault();
  test_copy_read_fault();
  test_copy_write_fault();
  test_fault_at_start();
  test_memmove();
  test_fill();
  test_strings();
  test_single_values();
  test_csum_partial();
  test_csum_copy();
  test_io_and_delay();
  test_llsc();
  test_futex_atomics();

  print("prims_qemu: %u checks, %u failures, %u skipped\n", checks, failures, skipped);
  // Status 1 on failed checks; fatal exits with 2.
  return failures ? 1 : 0;
}
