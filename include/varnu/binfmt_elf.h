// The ELF executable format: loading 32-bit MIPS o32 programs (fixed
// executables and position-independent ones, with or without a program
// interpreter) and one-segment libraries for uselib.  The helpers below are
// the steps the loader is built from.
#pragma once

#include <varnu/elf.h>
#include <varnu/types.h>

namespace varnu {

struct bprm;
struct file;
struct binfmt;

extern binfmt elf_format;

// Loads the program of an execution: 0 when it is ready to run, -ENOEXEC
// when the file is not an ELF program this machine runs, another error
// otherwise (after the point of no return the process is then killed).
int load_elf_binary(bprm *b);
// Maps a library with one loadable segment (uselib): 0 or an error.
int load_elf_library(file *f);

// The user address limit, the base of position-independent programs (two
// thirds of the limit) and the top of the stack before randomisation.
constexpr unsigned long ELF_TASK_SIZE = 0x80000000UL;
constexpr unsigned long ELF_ET_DYN_BASE = 0x55555554UL;
constexpr unsigned long ELF_STACK_TOP = 0x7ffff000UL;
// Random stack placement: a whole number of pages up to this mask.
constexpr unsigned long STACK_RND_MASK = 0x7ffUL;

// The header describes a program for this processor: 32-bit class, o32
// (no n32, no 64-bit FP registers, ABI field 0 or 1), machine MIPS.
bool elf_check_arch(const elf32_hdr *hdr);
// The program-header table of a file (kmalloc'ed; the caller frees it), or
// none when the entry size, the count or the read is wrong.
elf32_phdr *load_elf_phdrs(const elf32_hdr *hdr, file *f);
// The span from the first loadable segment's page to the end of the last
// one (table order), or 0 without loadable segments.
unsigned long total_mapping_size(const elf32_phdr *phdrs, int count);
// Maps one segment's file part at addr (rounded to pages); with a total
// size the whole image's room is reserved first and the rest unmapped.
// The mapped address or a negative error.
unsigned long elf_map(file *f, unsigned long addr, const elf32_phdr *ph, int prot, int type,
                      unsigned long total_size);
// Zero-filled memory from start to end (both rounded up to pages) that
// becomes the program break.
int set_brk(unsigned long start, unsigned long end);
// Zeroes user memory from addr to the end of its page: 0 or -EFAULT.
int padzero(unsigned long addr);

}  // namespace varnu
