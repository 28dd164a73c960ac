// The processor's copy, fill and checksum routines and the lock references
// on the target: every source and destination alignment with lengths 0-300
// against the reference model, guard bytes around every destination, and
// the Internet checksum on seeded random buffers at odd starts.  The
// faulting cases -- copies, fills, checksums with copy and the user-string
// routines -- run against a user page followed by an unmapped one: the page
// fault path applies the routines' exception-table fix-ups.
#include "host/ktest.h"

#include <mips/checksum.h>
#include <mips/uaccess.h>
#include <varnu/uaccess.h>
#include <varnu/atomic.h>
#include <varnu/atomic_dec_and_lock.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/lockref.h>
#include <varnu/string.h>

#include "arch/mips/lib/copy_model.h"
#include "arch/mips/lib/user_string_cases.h"
#include "arch/mips/mm/user_window.h"
#include "lib/lockref_cases.h"

namespace {

using namespace varnu;

constexpr unsigned kMaxLen = 300;
constexpr unsigned kGuard = 64;
constexpr u8 kPoison = 0xee;

alignas(16) u8 src_buf[kMaxLen + 2 * kGuard + 8];
alignas(16) u8 dst_buf[kMaxLen + 2 * kGuard + 8];
alignas(16) u8 want_buf[kMaxLen + 2 * kGuard + 8];

u32 rnd_state;
u32 rnd() {
  rnd_state ^= rnd_state << 13;
  rnd_state ^= rnd_state >> 17;
  rnd_state ^= rnd_state << 5;
  return rnd_state;
}
void randomize(u8 *p, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) p[i] = static_cast<u8>(rnd());
}
void fill_bytes(u8 *p, u8 c, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) p[i] = c;
}
bool same(const u8 *a, const u8 *b, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}
bool all_of(const u8 *a, u8 c, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (a[i] != c) return false;
  return true;
}

enum class copy_kind { memcpy_, copy_user, inatomic };
struct copy_case {
  copy_kind kind;
  const char *name;
};
constexpr copy_case copy_kinds[] = {
    {copy_kind::memcpy_, "memcpy"},
    {copy_kind::copy_user, "__copy_user"},
    {copy_kind::inatomic, "__copy_user_inatomic"},
};

// Kernel buffers through the user-copy entries: the image's boot thread
// runs with the kernel's access limit, so no address is refused and no
// fault can happen.
unsigned long do_copy(copy_kind k, void *dst, const void *src, unsigned long n) {
  switch (k) {
    case copy_kind::memcpy_:
      return varnu::memcpy(dst, src, n) == dst ? 0 : 0xdead;
    case copy_kind::copy_user:
      return __copy_from_user(dst, src, n);
    default:
      return __copy_from_user_inatomic(dst, src, n);
  }
}

KTEST_TABLE(ArchPrims, CopyEveryAlignmentAndLength, copy_kinds, c) {
  rnd_state = 0x2468ace1;
  unsigned bad_len = 0, bad_bytes = 0, bad_guard = 0;
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned da = 0; da < 4; da++)
      for (unsigned n = 0; n <= kMaxLen; n++) {
        u8 *src = src_buf + kGuard + sa, *dst = dst_buf + kGuard + da;
        randomize(src_buf, sizeof(src_buf));
        fill_bytes(dst_buf, kPoison, sizeof(dst_buf));
        fill_bytes(want_buf, kPoison, sizeof(want_buf));
        copy_model::copy(want_buf + kGuard + da, src, n, n, n, false);
        if (do_copy(c.kind, dst, src, n) != 0) bad_len++;
        if (!same(dst, want_buf + kGuard + da, n)) bad_bytes++;
        if (!same(dst_buf, want_buf, sizeof(dst_buf))) bad_guard++;
      }
  KTEST_EXPECT_EQ(bad_len, 0u);
  KTEST_EXPECT_EQ(bad_bytes, 0u);
  KTEST_EXPECT_EQ(bad_guard, 0u);
}

// Lengths 1-300 and, for each, every number of accessible bytes near the
// ends and the middle (all of them for short lengths).
template <typename F>
void for_each_accessible(unsigned long n, F f) {
  for (unsigned long k = 0; k < n; k++) {
    if (n > 64 && k >= 10 && k < n - 10 && (k + 2 < n / 2 || k > n / 2 + 1)) continue;
    f(k);
  }
}

// Reads running into the unmapped page: the bytes up to it are copied, the
// rest zeroed (or left, for the in-atomic form), the count not copied
// returned.
KTEST(ArchPrims, CopyFromUserReadFault) {
  const unsigned long old_pgd = user_window::open();
  u8 *boundary = reinterpret_cast<u8 *>(user_window::kHole);
  rnd_state = 0x0badf00d;
  unsigned bad_result = 0, bad_bytes = 0;
  for (int inatomic = 0; inatomic < 2; inatomic++)
    for (unsigned da = 0; da < 4; da++)
      for (unsigned long n = 1; n <= kMaxLen; n++)
        for_each_accessible(n, [&](unsigned long readable) {
          u8 *src = boundary - readable, *dst = dst_buf + kGuard + da;
          randomize(src, readable);
          fill_bytes(dst_buf, kPoison, n + 2 * kGuard);
          fill_bytes(want_buf, kPoison, n + 2 * kGuard);
          const unsigned long want = copy_model::copy(want_buf + kGuard + da, src, n, readable, n, !inatomic);
          const unsigned long r =
              inatomic ? __copy_from_user_inatomic(dst, src, n) : __copy_from_user(dst, src, n);
          if (r != want) bad_result++;
          if (!same(dst_buf, want_buf, n + 2 * kGuard)) bad_bytes++;
        });
  user_window::close(old_pgd);
  KTEST_EXPECT_EQ(bad_result, 0u);
  KTEST_EXPECT_EQ(bad_bytes, 0u);
}

// Writes running into the unmapped page: nothing written past it.
KTEST(ArchPrims, CopyToUserAndClearWriteFault) {
  const unsigned long old_pgd = user_window::open();
  u8 *boundary = reinterpret_cast<u8 *>(user_window::kHole);
  rnd_state = 0x5eed5eed;
  unsigned bad_copy = 0, bad_copy_bytes = 0, bad_clear = 0, bad_clear_bytes = 0;
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned long n = 1; n <= kMaxLen; n++)
      for_each_accessible(n, [&](unsigned long writable) {
        u8 *dst = boundary - writable, *src = src_buf + kGuard + sa;
        randomize(src_buf, sizeof(src_buf));
        fill_bytes(boundary - 400, kPoison, 400);
        fill_bytes(want_buf, kPoison, 400);
        unsigned long want = copy_model::copy(want_buf + 400 - writable, src, n, n, writable, false);
        if (__copy_to_user(dst, src, n) != want) bad_copy++;
        if (!same(boundary - 400, want_buf, 400)) bad_copy_bytes++;
        if (sa) return;
        fill_bytes(boundary - 400, kPoison, 400);
        fill_bytes(want_buf, kPoison, 400);
        want = copy_model::fill(want_buf + 400 - writable, 0, n, writable);
        if (__clear_user(dst, n) != want) bad_clear++;
        if (!same(boundary - 400, want_buf, 400)) bad_clear_bytes++;
      });
  user_window::close(old_pgd);
  KTEST_EXPECT_EQ(bad_copy, 0u);
  KTEST_EXPECT_EQ(bad_copy_bytes, 0u);
  KTEST_EXPECT_EQ(bad_clear, 0u);
  KTEST_EXPECT_EQ(bad_clear_bytes, 0u);
}

struct fill_case {
  bool bzero;
  int c;
};
constexpr fill_case fill_cases[] = {{false, 0}, {false, 0x5a}, {false, 0x1ff}, {true, 0}};

KTEST_TABLE(ArchPrims, FillEveryAlignmentAndLength, fill_cases, c) {
  unsigned bad_result = 0, bad_bytes = 0;
  for (unsigned a = 0; a < 4; a++)
    for (unsigned n = 0; n <= kMaxLen; n++) {
      u8 *s = dst_buf + kGuard + a;
      fill_bytes(dst_buf, kPoison, sizeof(dst_buf));
      fill_bytes(want_buf, kPoison, sizeof(want_buf));
      copy_model::fill(want_buf + kGuard + a, c.c, n, n);
      if (c.bzero) {
        if (__clear_user(s, n) != 0) bad_result++;
      } else {
        if (varnu::memset(s, c.c, n) != s) bad_result++;
      }
      if (!same(dst_buf, want_buf, sizeof(dst_buf))) bad_bytes++;
    }
  KTEST_EXPECT_EQ(bad_result, 0u);
  KTEST_EXPECT_EQ(bad_bytes, 0u);
}

// csum_partial against the RFC 1071 sum: every start 0-3 with every length
// 0-300, then seeded random buffers, lengths and starting sums with odd
// starts (the routine's byte-swapped path).
u32 want_csum(const u8 *p, unsigned long n, u32 sum) { return ~copy_model::rfc1071_sum16(p, n, sum) & 0xffff; }

alignas(16) u8 csum_buf[4096 + 16];

KTEST(ArchPrims, CsumPartialAgainstTheReference) {
  rnd_state = 0x13579bdf;
  unsigned bad = 0;
  for (unsigned a = 0; a < 4; a++)
    for (unsigned n = 0; n <= kMaxLen; n++) {
      u8 *p = csum_buf + a;
      randomize(csum_buf, n + 8);
      u32 sum = rnd();
      if (csum_fold(csum_partial(p, n, sum)) != want_csum(p, n, sum)) bad++;
    }
  KTEST_EXPECT_EQ(bad, 0u);
  for (unsigned i = 0; i < 400; i++) {
    unsigned a = 1 + 2 * (rnd() % 4);
    unsigned n = rnd() % (sizeof(csum_buf) - 8);
    u8 *p = csum_buf + a;
    randomize(p, n);
    u32 sum = i & 1 ? rnd() : 0;
    KTEST_EXPECT_EQ(csum_fold(csum_partial(p, n, sum)), want_csum(p, n, sum));
  }
  // All ones: the end-around carries pile up.
  fill_bytes(csum_buf, 0xff, sizeof(csum_buf));
  static const unsigned ones_lengths[] = {1, 2, 3, 255, 1500, 4095};
  for (unsigned n : ones_lengths)
    KTEST_EXPECT_EQ(csum_fold(csum_partial(csum_buf + 1, n, 0xffffffff)), want_csum(csum_buf + 1, n, 0xffffffff));
  static const u8 three[] = {1, 2, 3};
  KTEST_EXPECT_EQ(csum_fold(csum_partial(three, 3, 0)), 0xfdfbu);
}

// Checksum with copy from a user range running into the unmapped page: the
// bytes before it are copied and summed, the rest of the destination is
// zeroed, the error is -EFAULT and the sum so far is returned.  A range
// ending right at the page end copies in full and leaves the error alone.
KTEST(ArchPrims, CsumCopyFromUserReadFault) {
  const unsigned long old_pgd = user_window::open();
  u8 *boundary = reinterpret_cast<u8 *>(user_window::kHole);
  rnd_state = 0xc5c5a3a3;
  unsigned bad_err = 0, bad_sum = 0, bad_bytes = 0;
  for (unsigned da = 0; da < 4; da++)
    for (unsigned long n = 1; n <= kMaxLen; n++)
      for_each_accessible(n + 1, [&](unsigned long readable) {
        u8 *src = boundary - readable, *dst = dst_buf + kGuard + da;
        randomize(src, readable);
        fill_bytes(dst_buf, kPoison, n + 2 * kGuard);
        fill_bytes(want_buf, kPoison, n + 2 * kGuard);
        copy_model::copy(want_buf + kGuard + da, src, n, readable, n, true);
        const u32 sum = rnd();
        int err = 12345;
        const u32 r = __csum_partial_copy_from_user(src, dst, static_cast<int>(n), sum, &err);
        const bool faulted = readable < n;
        if (err != (faulted ? -EFAULT : 12345)) bad_err++;
        if (csum_fold(r) != want_csum(src, faulted ? readable : n, sum)) bad_sum++;
        if (!same(dst_buf, want_buf, n + 2 * kGuard)) bad_bytes++;
      });
  user_window::close(old_pgd);
  KTEST_EXPECT_EQ(bad_err, 0u);
  KTEST_EXPECT_EQ(bad_sum, 0u);
  KTEST_EXPECT_EQ(bad_bytes, 0u);
}

// Checksum with copy to a user range running into the unmapped page:
// -EFAULT and all ones; the bytes before the page are written, nothing
// around them.
KTEST(ArchPrims, CsumCopyToUserWriteFault) {
  const unsigned long old_pgd = user_window::open();
  u8 *boundary = reinterpret_cast<u8 *>(user_window::kHole);
  rnd_state = 0x7e57c0de;
  unsigned bad = 0, bad_bytes = 0, bad_ok = 0;
  for (unsigned sa = 0; sa < 4; sa++)
    for (unsigned long n = 1; n <= kMaxLen; n += 3)
      for_each_accessible(n + 1, [&](unsigned long writable) {
        u8 *src = src_buf + kGuard + sa;
        randomize(src_buf, sizeof(src_buf));
        fill_bytes(boundary - 400, kPoison, 400);
        int err = 0;
        const u32 r = __csum_partial_copy_to_user(src, boundary - writable, static_cast<int>(n), 5, &err);
        if (writable < n) {
          if (err != -EFAULT || r != 0xffffffffu) bad++;
        } else {
          if (err != 0 || csum_fold(r) != want_csum(src, n, 5)) bad_ok++;
          if (!same(boundary - n, src, n)) bad_bytes++;
        }
        if (writable < 400 - n && boundary[-static_cast<long>(writable) - 1] != kPoison) bad_bytes++;
      });
  user_window::close(old_pgd);
  KTEST_EXPECT_EQ(bad, 0u);
  KTEST_EXPECT_EQ(bad_ok, 0u);
  KTEST_EXPECT_EQ(bad_bytes, 0u);
}

// Ranges that start inside the unmapped page, at every alignment: the
// first access faults and nothing is done.
KTEST(ArchPrims, UserRangesStartingInAFault) {
  const unsigned long old_pgd = user_window::open();
  u8 *hole = reinterpret_cast<u8 *>(user_window::kHole);
  unsigned bad_from = 0, bad_inatomic = 0, bad_to = 0, bad_clear = 0, bad_csum_to = 0, bad_csum_from = 0;
  for (unsigned j = 0; j < 4; j++)
    for (unsigned long n = 1; n <= 70; n++) {
      u8 *dst = dst_buf + 8;
      fill_bytes(dst_buf, kPoison, 200);
      if (!(copy_from_user(dst, hole + j, n) == n && all_of(dst, 0, n) && all_of(dst + n, kPoison, 8))) bad_from++;
      fill_bytes(dst_buf, kPoison, 200);
      if (!(__copy_from_user_inatomic(dst, hole + j, n) == n && all_of(dst_buf, kPoison, 200))) bad_inatomic++;
      if (copy_to_user(hole + j, src_buf + (n & 3), n) != n) bad_to++;
      if (clear_user(hole + j, n) != n) bad_clear++;
      int err = 0;
      if (!(__csum_partial_copy_to_user(src_buf, hole + j, static_cast<int>(n), 0, &err) == 0xffffffffu &&
            err == -EFAULT))
        bad_csum_to++;
      err = 0;
      fill_bytes(dst_buf, kPoison, 200);
      const u32 r = __csum_partial_copy_from_user(hole + j, dst, static_cast<int>(n), 0x1234, &err);
      if (!(err == -EFAULT && csum_fold(r) == want_csum(dst, 0, 0x1234) && all_of(dst, 0, n) &&
            all_of(dst + n, kPoison, 8)))
        bad_csum_from++;
    }
  user_window::close(old_pgd);
  KTEST_EXPECT_EQ(bad_from, 0u);
  KTEST_EXPECT_EQ(bad_inatomic, 0u);
  KTEST_EXPECT_EQ(bad_to, 0u);
  KTEST_EXPECT_EQ(bad_clear, 0u);
  KTEST_EXPECT_EQ(bad_csum_to, 0u);
  KTEST_EXPECT_EQ(bad_csum_from, 0u);
}

// The user-string routines as a user thread sees them (access limit
// 0x80000000): strings in the user page, strings running into the unmapped
// page (the table shared with the MIPS program under qemu-mipsel), kernel
// addresses refused without being read (kseg0 is readable here, so a
// result other than the refusal means the check was skipped), and a string
// ending at the last user byte: reading on into 0x80000000 is refused.
// The user page just below 0x80000000 of the test directory.
constexpr unsigned long kTopPage = 0x7ffff000;
alignas(4096) pte_t top_ptes[PTRS_PER_PTE];
alignas(4096) u8 top_backing[4096];

struct access_limit_scope {
  unsigned long old = current_thread_info()->access_limit;
  explicit access_limit_scope(unsigned long limit) { current_thread_info()->access_limit = limit; }
  ~access_limit_scope() { current_thread_info()->access_limit = old; }
};

KTEST(ArchPrims, UserStrings) {
  namespace usc = user_string_cases;
  const unsigned long old_pgd = user_window::open();
  for (unsigned i = 0; i < PTRS_PER_PTE; i++) top_ptes[i] = __pte(0);
  user_window::test_pgd[kTopPage >> PGDIR_SHIFT].pgd = reinterpret_cast<unsigned long>(top_ptes);
  top_ptes[(kTopPage >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] =
      __pte(user_window::phys(top_backing) | PTE_PRESENT | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_VALID |
            PTE_DIRTY | (3UL << PTE_CACHE_SHIFT));
  user_window::drop(kTopPage);
  {
    access_limit_scope user_thread(USER_ACCESS_LIMIT);
    char *u = reinterpret_cast<char *>(user_window::kUser) + 128;
    char *d = reinterpret_cast<char *>(dst_buf);
    unsigned bad_nlen = 0, bad_len = 0, bad_cpy = 0, bad_cpy_bytes = 0;
    for (long len = 0; len <= usc::kMaxLen; len++)
      for (long n = 0; n <= usc::kMaxLimit; n++) {
        for (int i = 0; i < 40; i++) u[i] = static_cast<char>('a' + i % 26);
        u[len] = 0;
        if (strnlen_user(u, n) != usc::strnlen(len, n)) bad_nlen++;
        if (strlen_user(u) != len + 1) bad_len++;
        fill_bytes(dst_buf, kPoison, 64);
        if (strncpy_from_user(d, u, n) != usc::strncpy(len, n)) bad_cpy++;
        const long written = usc::strncpy_written(len, n);
        if (!same(dst_buf, reinterpret_cast<u8 *>(u), written) || !all_of(dst_buf + written, kPoison, 20))
          bad_cpy_bytes++;
      }
    KTEST_EXPECT_EQ(bad_nlen, 0u);
    KTEST_EXPECT_EQ(bad_len, 0u);
    KTEST_EXPECT_EQ(bad_cpy, 0u);
    KTEST_EXPECT_EQ(bad_cpy_bytes, 0u);
    u[0] = 'a', u[1] = 'b', u[2] = 'c', u[3] = 0;
    KTEST_EXPECT_EQ(strnlen_user(u, 2), 3);
    KTEST_EXPECT_EQ(strnlen_user(u, 10), 4);

    unsigned bad_into_fault = 0;
    for (long k = 0; k <= usc::kMaxReadable; k++) {
      char *s = reinterpret_cast<char *>(user_window::kHole) - k;
      for (long i = 0; i < k; i++) s[i] = 'x';
      for (const auto &c : usc::into_fault) {
        const long n = k + c.extra;
        const long r = c.o == usc::op::strnlen  ? strnlen_user(s, n)
                       : c.o == usc::op::strlen ? strlen_user(s)
                                                : strncpy_from_user(d, s, n);
        if (r != usc::into_fault_result(c, k, -EFAULT)) bad_into_fault++;
      }
    }
    KTEST_EXPECT_EQ(bad_into_fault, 0u);

    static const char kernel_text[] = "kernel";
    KTEST_EXPECT_EQ(strnlen_user(kernel_text, 10), 0);
    KTEST_EXPECT_EQ(strlen_user(kernel_text), 0);
    KTEST_EXPECT_EQ(strncpy_from_user(d, kernel_text, 10), -EFAULT);

    char *top = reinterpret_cast<char *>(0x7ffffff0);
    for (int i = 0; i < 16; i++) top[i] = 'y';
    KTEST_EXPECT_EQ(strnlen_user(top, 16), 17);
    KTEST_EXPECT_EQ(strnlen_user(top, 17), 0);
    KTEST_EXPECT_EQ(strlen_user(top), 0);
    KTEST_EXPECT_EQ(strncpy_from_user(d, top, 15), 15);
    // The copy reaching 0x80000000 fails even though no byte beyond was
    // read.
    KTEST_EXPECT_EQ(strncpy_from_user(d, top, 16), -EFAULT);
    KTEST_EXPECT_EQ(strncpy_from_user(d, top, 100), -EFAULT);
  }
  // A kernel thread reads any address.
  static const char text[] = "kernel";
  KTEST_EXPECT_EQ(strnlen_user(text, 100), 7);
  KTEST_EXPECT_EQ(strlen_user(text), 7);
  KTEST_EXPECT_EQ(strncpy_from_user(reinterpret_cast<char *>(dst_buf), text, 100), 6);
  user_window::drop(kTopPage);
  user_window::close(old_pgd);
}

using namespace lockref_cases;

KTEST_TABLE(ArchPrims, Lockref, cases, c) {
  lockref lr = {__SPIN_LOCK_UNLOCKED, c.before};
  int r = apply(&lr, c.o);
  if (c.o != op::get) KTEST_EXPECT_EQ(r, c.result);
  KTEST_EXPECT_EQ(lr.count, c.after);
  KTEST_EXPECT_EQ(spin_is_locked(&lr.lock) != 0, c.held);
}

KTEST_TABLE(ArchPrims, AtomicDecAndLock, dec_and_lock_cases, c) {
  atomic_t v = ATOMIC_INIT(c.before);
  DEFINE_SPINLOCK(lock);
  KTEST_EXPECT_EQ(_atomic_dec_and_lock(&v, &lock), c.result);
  KTEST_EXPECT_EQ(atomic_read(&v), c.after);
  KTEST_EXPECT_EQ(spin_is_locked(&lock) != 0, c.held);
}

}  // namespace
