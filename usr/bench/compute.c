/* A CPU-bound program for `make bench`: a prime sieve, a table-driven CRC,
 * an integer matrix product and a sort, a few rounds each; it prints a
 * checksum so that both machines can be seen to compute the same. */
#include "../lib/rt.h"

#define SIEVE 1000000
static unsigned char sieve[SIEVE];
static u32 crc_table[256];
static u32 data[16384];
#define N 48
static s32 ma[N][N], mb[N][N], mc[N][N];

static u32 primes(void) {
  memset(sieve, 1, SIEVE);
  u32 count = 0;
  for (u32 i = 2; i < SIEVE; i++) {
    if (!sieve[i]) continue;
    ++count;
    for (u32 j = i * 2; j < SIEVE; j += i) sieve[j] = 0;
  }
  return count;
}

static u32 crc32(const unsigned char* p, u32 n) {
  u32 c = 0xFFFFFFFFu;
  while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

static void sort(u32* a, int n) {
  /* shell sort */
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; i++) {
      u32 v = a[i];
      int j = i;
      for (; j >= gap && a[j - gap] > v; j -= gap) a[j] = a[j - gap];
      a[j] = v;
    }
}

int main(void) {
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
  u32 sum = 0, st = 7;
  for (int round = 0; round < 4; round++) {
    sum += primes();
    sum = sum * 31 + crc32(sieve, SIEVE);
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        ma[i][j] = (s32)(rt_rand(&st) & 0xFF) - 128;
        mb[i][j] = (s32)(rt_rand(&st) & 0xFF) - 128;
      }
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++) {
        s32 acc = 0;
        for (int k = 0; k < N; k++) acc += ma[i][k] * mb[k][j];
        mc[i][j] = acc;
      }
    for (int i = 0; i < N; i++) sum = sum * 31 + (u32)mc[i][(i * 7) % N];
    for (int i = 0; i < 16384; i++) data[i] = rt_rand(&st);
    sort(data, 16384);
    sum = sum * 31 + data[0] + data[8191] + data[16383];
  }
  rt_puts("checksum ");
  rt_puthex(sum);
  rt_puts("\n");
  rt_flush();
  return 0;
}
