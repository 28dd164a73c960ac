/* Changing existing mappings from user space: a page made read-only with
 * mprotect faults on the next write (SIGSEGV, access error, the address of
 * the store), and the handler makes it writable again so that the store
 * completes on return; a mapping grown with mremap, in place and moved
 * past a neighbour, keeps its contents; mincore reports the pages that
 * were touched.  Runs as the first program and powers the machine off. */
#include "kernel.h"

#define SIGSEGV 11
#define SEGV_ACCERR 2
#define ENOMEM 12
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 0x2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x800
#define MREMAP_MAYMOVE 1
#define PAGE 4096u

static volatile int segv_count, segv_signo, segv_code;
static volatile u32 segv_addr;
static char* volatile ro_page;
static volatile long segv_mprotect;

static void handler(int sig, void* info, void* uc) {
  const struct siginfo* si = info;
  (void)uc;
  segv_count++;
  segv_signo = sig;
  segv_code = si->si_code;
  segv_addr = si->si_addr;
  /* Writable again: the store runs once more on return. */
  segv_mprotect = sys_mprotect((unsigned long)ro_page, PAGE, PROT_READ | PROT_WRITE);
  /* Not writable after all: stop here rather than fault for ever. */
  if (segv_mprotect) {
    check("mprot", "mprotect in the handler", segv_mprotect, 0);
    power_off("mprot", 2);
  }
}

static char* map_anon(unsigned long addr, u32 len, int flags) {
  return (char*)sys_mmap((void*)addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
}
static int is_err(const void* p) { return (u32)p > 0xfffff000u; }

static void fill(char* p, u32 len, u32 seed) {
  for (u32 i = 0; i < len; i += 64) p[i] = (char)(seed + i / 64);
}
static int same(const char* p, u32 len, u32 seed) {
  for (u32 i = 0; i < len; i += 64)
    if (p[i] != (char)(seed + i / 64)) return 0;
  return 1;
}

static void protection(void) {
  int before = failures;
  char* p = map_anon(0, 3 * PAGE, 0);
  check("mprot", "mmap", is_err(p), 0);
  if (is_err(p)) return;
  p[PAGE] = 'a';
  p[2 * PAGE] = 'c';
  check("mprot", "mprotect read-only", sys_mprotect((unsigned long)(p + PAGE), PAGE, PROT_READ), 0);
  check("mprot", "read of the read-only page", p[PAGE], 'a');

  struct k_sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.handler = handler;
  check("mprot", "rt_sigaction", sys_rt_sigaction(SIGSEGV, &sa, 0, 16), 0);
  ro_page = p + PAGE;
  ((volatile char*)p)[PAGE + 8] = 'b';
  check("mprot", "faults taken", segv_count, 1);
  check("mprot", "mprotect in the handler", segv_mprotect, 0);
  check("mprot", "signal", segv_signo, SIGSEGV);
  check("mprot", "si_code", segv_code, SEGV_ACCERR);
  check("mprot", "si_addr", (long)segv_addr, (long)(p + PAGE + 8));
  check("mprot", "store after the handler", p[PAGE + 8], 'b');
  check("mprot", "first byte kept", p[PAGE], 'a');
  p[2 * PAGE + 8] = 'd';
  check("mprot", "neighbour page stays writable", segv_count, 1);
  check("mprot", "neighbour contents", p[2 * PAGE], 'c');
  check("mprot", "munmap", sys_munmap((void*)p, 3 * PAGE), 0);
  ok_if("mprot", "write to a read-only page caught and retried", before);
}

static void remap(void) {
  int before = failures;
  /* Five pages of which the last three are given back: room behind the
   * mapping that is surely ours to use. */
  char* q = map_anon(0, 5 * PAGE, 0);
  check("mprot", "mmap", is_err(q), 0);
  if (is_err(q)) return;
  check("mprot", "munmap tail", sys_munmap((void*)(q + 2 * PAGE), 3 * PAGE), 0);
  fill(q, 2 * PAGE, 7);
  /* The area grows where it is. */
  long r = sys_mremap((unsigned long)q, 2 * PAGE, 4 * PAGE, 0, 0);
  check("mprot", "mremap in place", r, (long)q);
  check("mprot", "contents after growing in place", same(q, 2 * PAGE, 7), 1);
  check("mprot", "new part is zero", q[3 * PAGE + 100], 0);
  fill(q, 4 * PAGE, 9);

  /* A neighbour right behind: only a move makes room. */
  char* blocker = map_anon((unsigned long)(q + 4 * PAGE), PAGE, MAP_FIXED);
  check("mprot", "blocker", (long)blocker, (long)(q + 4 * PAGE));
  check("mprot", "mremap without may-move", sys_mremap((unsigned long)q, 4 * PAGE, 12 * PAGE, 0, 0), -ENOMEM);
  r = sys_mremap((unsigned long)q, 4 * PAGE, 12 * PAGE, MREMAP_MAYMOVE, 0);
  check("mprot", "mremap moved", r != (long)q && !is_err((void*)r), 1);
  if (!is_err((void*)r)) {
    char* m = (char*)r;
    check("mprot", "contents after the move", same(m, 4 * PAGE, 9), 1);
    check("mprot", "grown part is zero", m[11 * PAGE + 4], 0);
    m[11 * PAGE + 4] = 'z';
    check("mprot", "grown part writable", m[11 * PAGE + 4], 'z');

    /* Residency: the moved pages are there, the new part only where written. */
    static unsigned char vec[12];
    memset(vec, 0xee, sizeof vec);
    check("mprot", "mincore", sys_mincore(r, 12 * PAGE, vec), 0);
    static const unsigned char want[12] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 12; i++) check("mprot", "mincore byte", vec[i], want[i]);
    check("mprot", "mincore of the old place", sys_mincore((unsigned long)q, PAGE, vec), -ENOMEM);
    check("mprot", "munmap moved", sys_munmap((void*)r, 12 * PAGE), 0);
  }
  check("mprot", "munmap blocker", sys_munmap((void*)blocker, PAGE), 0);
  ok_if("mprot", "mremap keeps contents, in place and moved, and mincore agrees", before);
}

int main(void) {
  protection();
  remap();
  rt_puts(failures ? "mprot: FAIL\n" : "mprot: all passed\n");
  power_off("mprot", 1);
}
