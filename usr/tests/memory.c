/* Memory: unaligned fields (LWL/LWR/SWL/SWR from the compiler), bytes and
 * halfwords with sign extension, the heap through brk, the stack, and the
 * answer to a system call nobody offers. */
#include "../lib/rt.h"

/* Packing puts w at byte offset 1, h at 5 and sw at 7 in an 11-byte record, so the compiler must
   use unaligned access sequences for w and sw. */
struct __attribute__((packed)) rec {
  char c;
  u32 w;
  unsigned short h;
  s32 sw;
};

static struct rec recs[64];
static signed char sbytes[256];
static short shalf[128];

/* Each frame adds 256 * depth + 120 from its 16 volatile stack words, so sum_stack(50) is 256 *
   1275 + 51 * 120 = 332520, printed as 000512e8. */
static u32 sum_stack(int depth) {
  volatile u32 local[16];
  for (int i = 0; i < 16; i++) local[i] = (u32)(depth * 16 + i);
  u32 s = 0;
  for (int i = 0; i < 16; i++) s += local[i];
  return depth ? s + sum_stack(depth - 1) : s;
}

int main(void) {
  u32 st = 99;
  for (int i = 0; i < 64; i++) {
    recs[i].c = (char)i;
    recs[i].w = rt_rand(&st);
    recs[i].h = (unsigned short)rt_rand(&st);
    recs[i].sw = (s32)rt_rand(&st);
  }
  u32 h = 0;
  for (int i = 0; i < 64; i++) h = h * 131 + recs[i].w + recs[i].h + (u32)recs[i].sw + (u32)recs[i].c;
  rt_puts("packed ");
  rt_puthex(h);
  rt_puts(" ");
  rt_puthex(recs[17].w);
  rt_puts("\n");

  /* i * 7 is truncated to a signed char: i = 19 gives 133, which is stored as -123. */
  for (int i = 0; i < 256; i++) sbytes[i] = (signed char)(i * 7);
  for (int i = 0; i < 128; i++) shalf[i] = (short)(i * 1000);
  s32 bs = 0, hs = 0;
  for (int i = 0; i < 256; i++) bs += sbytes[i];
  for (int i = 0; i < 128; i++) hs += shalf[i];
  rt_puts("bytes ");
  rt_putdec(bs);
  rt_puts(" halves ");
  rt_putdec(hs);
  rt_puts("\n");

  /* unaligned copies through a byte buffer */
  static unsigned char buf[64];
  for (int i = 0; i < 64; i++) buf[i] = (unsigned char)(i * 3 + 1);
  for (int off = 0; off < 4; off++) {
    /* Each round shifts the record one byte, so w is written at buf + 10 through buf + 13. Each
       write partly overlaps the previous one, and the hash below sees only what the last writes
       leave. */
    struct rec* r = (struct rec*)(buf + 9 + off);
    r->w = 0xA1B2C3D4u + (u32)off;
    rt_puthex(r->w);
    rt_puts(" ");
  }
  u32 bh = 0;
  for (int i = 0; i < 64; i++) bh = bh * 33 + buf[i];
  rt_puthex(bh);
  rt_puts("\n");

  /* the heap */
  long cur = sys_brk(0);
  /* brk(0) returns the current break. On success, asking for 64 KiB more returns the new break.
     The loop then writes 16384 words, exactly the 65536 grown bytes. */
  long grown = sys_brk((unsigned long)cur + 65536);
  rt_puts(grown == cur + 65536 ? "brk grew\n" : "brk failed\n");
  u32* heap = (u32*)cur;
  for (int i = 0; i < 16384; i++) heap[i] = (u32)i * 2654435761u;
  u32 hh = 0;
  for (int i = 0; i < 16384; i++) hh ^= heap[i] + (u32)i;
  rt_puts("heap ");
  rt_puthex(hh);
  rt_puts("\n");

  rt_puts("stack ");
  rt_puthex(sum_stack(50));
  rt_puts("\n");

  rt_puts("unknown system call: ");
  rt_putdec((s32)sys_unknown());
  rt_puts("\n");
  rt_flush();
  sys_exit_group(0);
}
