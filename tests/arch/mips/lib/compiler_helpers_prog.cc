// A freestanding MIPS user program that runs the compiler helper functions
// under qemu-mipsel: it reads records {op, a, b} from standard input and
// writes {result, extra} for each.  Built with the kernel's own compiler
// flags, linked with nothing but the helpers and the arithmetic they use.
#include <varnu/types.h>

using varnu::s64;
using varnu::u32;
using varnu::u64;

extern "C" {
u64 __udivdi3(u64, u64);
u64 __umoddi3(u64, u64);
u64 __udivmoddi4(u64, u64, u64 *);
s64 __divdi3(s64, s64);
s64 __moddi3(s64, s64);
s64 __divmoddi4(s64, s64, s64 *);
u64 __ashldi3(u64, int);
u64 __lshrdi3(u64, int);
s64 __ashrdi3(s64, int);
int __cmpdi2(s64, s64);
int __ucmpdi2(u64, u64);
u64 __muldi3(u64, u64);
u32 __bswapsi2(u32);
u64 __bswapdi2(u64);
int __popcountsi2(u32);
int __popcountdi2(u64);
[[noreturn]] void prog_start();
}

namespace {

// System calls of the o32 interface: exit, read and write.
constexpr long SYS_exit = 4001, SYS_read = 4003, SYS_write = 4004;

// The o32 system call takes its number in v0 and arguments in a0..a2. A nonzero a3 on return means
// v0 holds a positive error code, which is negated here so that errors come out below zero. The
// clobbers name the registers the kernel may change across the call.
long syscall3(long nr, long a, long b, long c) {
  register long v0 asm("$2") = nr;
  register long a0 asm("$4") = a;
  register long a1 asm("$5") = b;
  register long a2 asm("$6") = c;
  register long a3 asm("$7");
  asm volatile("syscall"
               : "+r"(v0), "=r"(a3)
               : "r"(a0), "r"(a1), "r"(a2)
               : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                 "memory");
  return a3 ? -v0 : v0;
}

// 24 bytes, laid out exactly as the test's record, because the test feeds these as raw bytes.
struct record {
  u32 op;
  u32 pad;
  u64 a;
  u64 b;
};

struct result {
  u64 value;
  u64 extra;
};

// Loops because read and write may move fewer bytes than asked. Uses fd 0 for read and fd 1 for
// write. End of input (0) or an error stops the loop with false.
bool transfer(long nr, void *buf, unsigned long n) {
  auto *p = static_cast<char *>(buf);
  while (n) {
    long r = syscall3(nr, nr == SYS_read ? 0 : 1, reinterpret_cast<long>(p), static_cast<long>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<unsigned long>(r);
  }
  return true;
}

}  // namespace

// Each record read gives exactly one result written, in the same order. A short or failed read of
// stdin ends the loop.
void prog_start() {
  record rec;
  while (transfer(SYS_read, &rec, sizeof(rec))) {
    result out;
    out.value = 0;
    out.extra = 0;
    s64 sa = static_cast<s64>(rec.a), sb = static_cast<s64>(rec.b);
    switch (rec.op) {
      case 0: out.value = __udivdi3(rec.a, rec.b); break;
      case 1: out.value = __umoddi3(rec.a, rec.b); break;
      // The remainder goes straight into extra through the out-pointer.
      case 2: out.value = __udivmoddi4(rec.a, rec.b, &out.extra); break;
      case 3: out.value = static_cast<u64>(__divdi3(sa, sb)); break;
      case 4: out.value = static_cast<u64>(__moddi3(sa, sb)); break;
      case 5: {
        s64 rem;
        out.value = static_cast<u64>(__divmoddi4(sa, sb, &rem));
        out.extra = static_cast<u64>(rem);
        break;
      }
      case 6: out.value = __ashldi3(rec.a, static_cast<int>(rec.b)); break;
      case 7: out.value = __lshrdi3(rec.a, static_cast<int>(rec.b)); break;
      case 8: out.value = static_cast<u64>(__ashrdi3(sa, static_cast<int>(rec.b))); break;
      case 9: out.value = static_cast<u64>(__cmpdi2(sa, sb)); break;
      case 10: out.value = static_cast<u64>(__ucmpdi2(rec.a, rec.b)); break;
      case 11: out.value = __muldi3(rec.a, rec.b); break;
      case 12: out.value = __bswapsi2(static_cast<u32>(rec.a)); break;
      case 13: out.value = __bswapdi2(rec.a); break;
      case 14: out.value = static_cast<u64>(__popcountsi2(static_cast<u32>(rec.a))); break;
      case 15: out.value = static_cast<u64>(__popcountdi2(rec.a)); break;
      // An unknown op yields all ones in both fields, the same as the host's fallback in
      // expected().
      default: out.value = ~0ull; out.extra = ~0ull; break;
    }
    if (!transfer(SYS_write, &out, sizeof(out))) break;
  }
  syscall3(SYS_exit, 0, 0, 0);
  // Exit does not return; the loop only keeps the function from falling off its end.
  for (;;) {
  }
}
