// The page-table entry format.  A PTE is one 32-bit word: software bits
// 0-3 (removed before the entry reaches the TLB), the EntryLo bits 4-11 and
// the page frame number in bits 12-31.  The TLB handlers turn a PTE into an
// EntryLo value by shifting the software bits out (and, with read/execute
// inhibit, rotating no-exec and no-read into EntryLo bits 30 and 31).
#pragma once

namespace varnu {

enum : unsigned long {
  PTE_PRESENT = 1UL << 0,   // page present (software)
  PTE_WRITE = 1UL << 1,     // the mapping permits writes (software)
  PTE_ACCESSED = 1UL << 2,  // page has been accessed (software)
  PTE_MODIFIED = 1UL << 3,  // page has been written (software)
  PTE_NO_EXEC = 1UL << 4,   // EntryLo XI
  PTE_NO_READ = 1UL << 5,   // EntryLo RI
  PTE_GLOBAL = 1UL << 6,    // EntryLo G
  PTE_VALID = 1UL << 7,     // EntryLo V
  PTE_DIRTY = 1UL << 8,     // writes allowed by the TLB: EntryLo D
  PTE_CACHE_SHIFT = 9,
  PTE_CACHE = 7UL << PTE_CACHE_SHIFT,  // cache coherency attribute: EntryLo C
  PTE_PFN_SHIFT = 12,
};

// Bits below the first EntryLo bit (the software bits), and where the
// hardware bits start.
constexpr unsigned int PTE_SW_BITS = 4;
constexpr unsigned int PTE_HW_SHIFT = 6;  // G: PTE bit 6 -> EntryLo bit 0

}  // namespace varnu
