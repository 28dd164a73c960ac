// The 32-bit ELF file and program headers as executables and shared
// objects store them (little-endian on this machine), and the constants
// the program loader and the processor port read from them.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned EI_NIDENT = 16;
constexpr unsigned EI_CLASS = 4;
constexpr u8 ELFCLASS32 = 1, ELFCLASS64 = 2;
// The first four identification bytes of every ELF file.
constexpr char ELFMAG[] = "\177ELF";
constexpr unsigned SELFMAG = 4;

enum : u16 { ET_EXEC = 2, ET_DYN = 3 };
enum : u16 { EM_MIPS = 8 };

// Program header types.
enum : u32 {
  PT_NULL = 0,
  PT_LOAD = 1,
  PT_DYNAMIC = 2,
  PT_INTERP = 3,
  PT_NOTE = 4,
  PT_PHDR = 6,
  PT_LOPROC = 0x70000000,
  PT_MIPS_ABIFLAGS = 0x70000003,
  PT_HIPROC = 0x7fffffff,
  PT_GNU_STACK = 0x6474e551,
};

// Segment permission bits (p_flags).
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;

// MIPS e_flags bits.
constexpr u32 EF_MIPS_ABI2 = 0x20;  // n32
constexpr u32 EF_MIPS_FP64 = 0x200;
constexpr u32 EF_MIPS_NAN2008 = 0x400;
constexpr u32 EF_MIPS_ABI = 0xf000;  // the ABI field: 0 or 1 (o32), 2 o64, 3/4 EABI

// Auxiliary-vector entry types handed to a new program on its stack.
enum : u32 {
  AT_NULL = 0,
  AT_EXECFD = 2,
  AT_PHDR = 3,
  AT_PHENT = 4,
  AT_PHNUM = 5,
  AT_PAGESZ = 6,
  AT_BASE = 7,
  AT_FLAGS = 8,
  AT_ENTRY = 9,
  AT_UID = 11,
  AT_EUID = 12,
  AT_GID = 13,
  AT_EGID = 14,
  AT_PLATFORM = 15,
  AT_HWCAP = 16,
  AT_CLKTCK = 17,
  AT_SECURE = 23,
  AT_RANDOM = 25,
  AT_EXECFN = 31,
  AT_SYSINFO_EHDR = 33,
};
// Words of the auxiliary vector an address space keeps (mm_struct::saved_auxv).
constexpr unsigned AT_VECTOR_SIZE = 44;

struct elf32_hdr {
  u8 e_ident[EI_NIDENT];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u32 e_entry;
  u32 e_phoff;
  u32 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);
ASSERT_OFFSET(elf32_hdr, e_flags, 36);
ASSERT_OFFSET(elf32_hdr, e_phnum, 44);

struct elf32_phdr {
  u32 p_type;
  u32 p_offset;
  u32 p_vaddr;
  u32 p_paddr;
  u32 p_filesz;
  u32 p_memsz;
  u32 p_flags;
  u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);
ASSERT_OFFSET(elf32_phdr, p_filesz, 16);

// The 64-bit program header (only its layout: this machine runs 32-bit
// programs, but the processor hook accepts either header class).
struct elf64_phdr {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(elf64_phdr) == 56);

}  // namespace varnu
