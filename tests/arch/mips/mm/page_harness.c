/*
 * Runs a generated clear_page or copy_page routine for real, as a MIPS
 * user program under qemu-mipsel: page_harness clear|copy <code file>.
 * The destination and source pages sit between guard pages; every byte of
 * the five pages must end as the routine's contract says.  Prints "ok" or
 * the mismatches, and exits 0 only on "ok".
 */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#define PAGE 4096

static unsigned char before[5 * PAGE];

int main(int argc, char **argv) {
  static unsigned char code_bytes[65536];
  if (argc != 3) return 2;
  FILE *f = fopen(argv[2], "rb");
  if (!f) return 2;
  size_t n = fread(code_bytes, 1, sizeof(code_bytes), f);
  fclose(f);

  void *code = mmap(NULL, sizeof(code_bytes), PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *area = mmap(NULL, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (code == MAP_FAILED || area == MAP_FAILED) return 2;
  memcpy(code, code_bytes, n);
  __builtin___clear_cache((char *)code, (char *)code + n);

  /* guard | destination | guard | source | guard */
  for (unsigned int i = 0; i < 5 * PAGE; i++) area[i] = (unsigned char)(i * 131u + 7u + (i >> 12) * 29u);
  memcpy(before, area, sizeof(before));
  unsigned char *dst = area + PAGE, *src = area + 3 * PAGE;

  int copy = strcmp(argv[1], "copy") == 0;
  if (copy)
    ((void (*)(void *, void *))code)(dst, src);
  else
    ((void (*)(void *))code)(dst);

  int bad = 0;
  for (unsigned int i = 0; i < 5 * PAGE; i++) {
    unsigned char want = before[i];
    if (i >= PAGE && i < 2 * PAGE) want = copy ? before[3 * PAGE + (i - PAGE)] : 0;
    if (area[i] != want) {
      if (bad < 8) printf("byte %u of the five pages: %02x, want %02x\n", i, area[i], want);
      bad++;
    }
  }
  if (bad) {
    printf("%d bytes wrong\n", bad);
    return 1;
  }
  printf("ok\n");
  return 0;
}
