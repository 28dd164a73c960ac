/* Integer arithmetic on pseudo-random operands: every result is printed or
 * folded into a hash, so any difference between two machines shows. */
#include "../lib/rt.h"

/* Starts at zero and absorbs all 20 results of every iteration. */
static u32 hash;

/* Computes hash * 31 + v with 32-bit wraparound, so the order of the results changes the hash. */
static void mix(u32 v) { hash = hash * 31u + v; }

int main(void) {
  u32 s = 12345;
  for (int i = 0; i < 3000; i++) {
    u32 a = rt_rand(&s), b = rt_rand(&s);
    /* Iterations divisible by 7, 11 or 13 force a small, a most-negative or an all-ones operand; i
       = 0 takes all three. */
    if (i % 7 == 0) b &= 0xFF;   /* small operands too */
    if (i % 11 == 0) a = 0x80000000u;
    if (i % 13 == 0) b = 0xFFFFFFFFu;
    s32 sa = (s32)a, sb = (s32)b;
    u32 sh = b & 31;
    u32 r[20];
    r[0] = a + b;
    r[1] = a - b;
    r[2] = a * b;
    r[3] = b ? a / b : 0;
    r[4] = b ? a % b : 0;
    /* Zero divisors and INT_MIN / -1, whose quotient overflows s32, are skipped and give 0. */
    r[5] = (sb && !(sa == (s32)0x80000000 && sb == -1)) ? (u32)(sa / sb) : 0;
    r[6] = (sb && !(sa == (s32)0x80000000 && sb == -1)) ? (u32)(sa % sb) : 0;
    r[7] = a << sh;
    r[8] = a >> sh;
    r[9] = (u32)(sa >> sh);
    r[10] = (u32)(((u64)a * b) >> 32);
    r[11] = (u32)(((s64)sa * sb) >> 32);
    r[12] = sa < sb;
    r[13] = a < b;
    /* OR with 1 keeps the argument nonzero, because __builtin_clz(0) is undefined. */
    r[14] = (u32)__builtin_clz(a | 1);
    r[15] = (u32)__builtin_clz(~a | 1);
    r[16] = (a & 0xFFFF) * (b >> 16);
    /* sh + 1 runs from 1 to 32, so the 64-bit shift never reaches 64. */
    r[17] = (u32)(((u64)a << 32 | b) >> (sh + 1));
    r[18] = ~(a | b) ^ (a & ~b);
    r[19] = (u32)((s64)sa * 3 + (s64)sb * 5);
    for (int k = 0; k < 20; k++) mix(r[k]);
    if (i < 12) {
      rt_puthex(a);
      rt_puts(" ");
      rt_puthex(b);
      for (int k = 0; k < 20; k++) {
        rt_puts(k % 5 == 0 ? "\n  " : " ");
        rt_puthex(r[k]);
      }
      rt_puts("\n");
    }
  }
  rt_puts("hash ");
  rt_puthex(hash);
  rt_puts("\n");
  rt_flush();
  return 3;
}
