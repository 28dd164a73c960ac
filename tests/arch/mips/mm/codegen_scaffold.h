// What the code generators need around them in a host test program: the
// placeholders they fill (with guard words behind each end), the exception
// base, the slow paths' addresses, the instruction-cache hook and the
// EntryLo probe, plus a disassembler for what they wrote.  Included by
// exactly one file of each generator test program.
//
// A test program may make a placeholder smaller by defining its size (in
// words) before including this file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <mips/tlbex.h>
#include <varnu/types.h>

#ifndef SETUP_PGD_SPACE_WORDS
#define SETUP_PGD_SPACE_WORDS 18
#endif
#ifndef TLBL_SPACE_WORDS
#define TLBL_SPACE_WORDS 128
#endif
#ifndef TLBS_SPACE_WORDS
#define TLBS_SPACE_WORDS 128
#endif
#ifndef TLBM_SPACE_WORDS
#define TLBM_SPACE_WORDS 128
#endif
#ifndef CLEAR_SPACE_WORDS
#define CLEAR_SPACE_WORDS 74
#endif
#ifndef COPY_SPACE_WORDS
#define COPY_SPACE_WORDS 338
#endif

#define CODEGEN_STR2(x) #x
#define CODEGEN_STR(x) CODEGEN_STR2(x)
#define CODEGEN_GUARD_WORDS 16
#define CODEGEN_FILL 0xeeeeeeee
#define CODEGEN_GUARD 0x5a5a5a5a
// name: the placeholder, filled with CODEGEN_FILL; end_name: the guard words
// behind it.
#define CODEGEN_SPACE(name, end_name, words)                                   \
  ".balign 64\n.globl " name "\n" name ":\n.fill " CODEGEN_STR(words) ",4," \
  CODEGEN_STR(CODEGEN_FILL) "\n.globl " end_name "\n" end_name ":\n.fill "   \
  CODEGEN_STR(CODEGEN_GUARD_WORDS) ",4," CODEGEN_STR(CODEGEN_GUARD) "\n"

asm(".data\n"
    CODEGEN_SPACE("tlbmiss_handler_setup_pgd", "tlbmiss_handler_setup_pgd_end", SETUP_PGD_SPACE_WORDS)
    CODEGEN_SPACE("handle_tlbl", "handle_tlbl_end", TLBL_SPACE_WORDS)
    CODEGEN_SPACE("handle_tlbs", "handle_tlbs_end", TLBS_SPACE_WORDS)
    CODEGEN_SPACE("handle_tlbm", "handle_tlbm_end", TLBM_SPACE_WORDS)
    CODEGEN_SPACE("__clear_page_start", "__clear_page_end", CLEAR_SPACE_WORDS)
    CODEGEN_SPACE("__copy_page_start", "__copy_page_end", COPY_SPACE_WORDS)
    ".balign 64\n.globl codegen_vector\ncodegen_vector:\n.fill 64,4," CODEGEN_STR(CODEGEN_FILL) "\n"
    ".fill " CODEGEN_STR(CODEGEN_GUARD_WORDS) ",4," CODEGEN_STR(CODEGEN_GUARD) "\n"
    ".text\n");

extern varnu::u32 space_setup_pgd[] __asm__("tlbmiss_handler_setup_pgd");
extern varnu::u32 space_tlbl[] __asm__("handle_tlbl");
extern varnu::u32 space_tlbs[] __asm__("handle_tlbs");
extern varnu::u32 space_tlbm[] __asm__("handle_tlbm");
extern varnu::u32 space_clear[] __asm__("__clear_page_start");
extern varnu::u32 space_copy[] __asm__("__copy_page_start");
extern varnu::u32 codegen_vector[] __asm__("codegen_vector");  // 64 words: the refill vector

namespace codegen_test {

struct space {
  const char *name;
  varnu::u32 *start;
  unsigned int words;
};

inline const space spaces[] = {
    {"setup-pgd", space_setup_pgd, SETUP_PGD_SPACE_WORDS},
    {"tlbl", space_tlbl, TLBL_SPACE_WORDS},
    {"tlbs", space_tlbs, TLBS_SPACE_WORDS},
    {"tlbm", space_tlbm, TLBM_SPACE_WORDS},
    {"clear", space_clear, CLEAR_SPACE_WORDS},
    {"copy", space_copy, COPY_SPACE_WORDS},
    {"vector", codegen_vector, 64},
};

// True when no guard word behind any placeholder changed.
inline bool guards_intact() {
  for (const auto &s : spaces)
    for (unsigned int i = 0; i < CODEGEN_GUARD_WORDS; i++)
      if (s.start[s.words + i] != CODEGEN_GUARD) return false;
  return true;
}

// The instruction-cache flushes the generators asked for.
inline std::vector<std::pair<unsigned long, unsigned long>> flushes;
inline void record_flush(unsigned long start, unsigned long end) { flushes.emplace_back(start, end); }

inline varnu::u32 entrylo_readback = 0x03ffffc0;  // PFN bits 6-25: 32-bit physical addresses

// Disassembles words with the cross binutils: one "mnemonic operands" text
// per word (tabs made single blanks); branch targets are byte offsets from
// the first word.
inline std::vector<std::string> disassemble(const varnu::u32 *words, size_t n) {
  char path[] = "/tmp/codegen-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) abort();
  FILE *f = fdopen(fd, "wb");
  for (size_t i = 0; i < n; i++) {
    unsigned char b[4] = {static_cast<unsigned char>(words[i]), static_cast<unsigned char>(words[i] >> 8),
                          static_cast<unsigned char>(words[i] >> 16), static_cast<unsigned char>(words[i] >> 24)};
    fwrite(b, 1, 4, f);
  }
  fclose(f);
  std::string cmd = std::string(MIPSEL_OBJDUMP) + " -D -b binary -m mips:isa32r2 -EL " + path;
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char line[512];
  while (p && fgets(line, sizeof(line), p)) {
    // "   1c:\t4081f802 \tmtc0\tat,$31,2"
    unsigned int addr, word;
    int pos = 0;
    if (sscanf(line, " %x: %8x %n", &addr, &word, &pos) < 2 || pos == 0) continue;
    std::string text = line + pos;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char &c : text)
      if (c == '\t') c = ' ';
    out.push_back(text);
  }
  if (p) pclose(p);
  unlink(path);
  return out;
}

}  // namespace codegen_test

// The symbols the generators reach.
// Jump targets are whole words; different bodies keep the two addresses
// apart.
inline volatile int codegen_slow_path_taken;
extern "C" __attribute__((aligned(4))) void tlb_do_page_fault_0() { codegen_slow_path_taken = 0; }
extern "C" __attribute__((aligned(4))) void tlb_do_page_fault_1() { codegen_slow_path_taken = 1; }

namespace varnu {

unsigned long ebase = reinterpret_cast<unsigned long>(codegen_vector);
void (*local_flush_icache_range)(unsigned long, unsigned long) = codegen_test::record_flush;
u32 tlbex_probe_entrylo0() { return codegen_test::entrylo_readback; }

}  // namespace varnu
