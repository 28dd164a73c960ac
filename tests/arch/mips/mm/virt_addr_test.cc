// Whether a kernel address is directly mapped memory with a page
// descriptor: decided by the memory section of its physical address alone,
// so a frame beyond the end of RAM inside a section with a memory map
// counts, and any address of a section without one does not.  (The
// addresses outside the kernel window are checked in the image, where the
// fixed window gives them physical addresses.)
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"

#include <varnu/bootmem.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>

namespace {

using namespace varnu;

struct section_case {
  const char *name;
  unsigned long flags;  // the low bits of section 0's map word
  bool want;
};
constexpr section_case section_cases[] = {
    {"present with a memory map", SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP, true},
    {"a memory map only", SECTION_HAS_MEM_MAP, true},
    {"present without a memory map", SECTION_MARKED_PRESENT, false},
    {"neither", 0, false},
};

// Arena offsets: the first frame, one in the middle, the last byte.
constexpr unsigned long offsets[] = {0, 0x12345, host::arena_size - 1};

TEST(VirtAddrValid, SectionFlagDecides) {
  const unsigned long saved = mem_section[0].section_mem_map;
  for (const section_case &c : section_cases) {
    SCOPED_TRACE(c.name);
    mem_section[0].section_mem_map = (saved & SECTION_MAP_MASK) | c.flags;
    for (unsigned long off : offsets) {
      const void *p = host::arena_base() + off;
      EXPECT_EQ(__virt_addr_valid(p), c.want) << std::hex << off;
      EXPECT_EQ(virt_addr_valid(p), c.want) << std::hex << off;
    }
  }
  mem_section[0].section_mem_map = saved;
}

// Frames past the end of RAM in the same section still have descriptors:
// a memory picture of 16 MiB leaves the rest of the arena beyond
// max_low_pfn, and it stays valid.
TEST(VirtAddrValid, BeyondTheLastFrameOfRamInAMappedSection) {
  const unsigned long saved_max = max_low_pfn;
  max_low_pfn = (16u << 20) >> PAGE_SHIFT;
  EXPECT_TRUE(virt_addr_valid(__va(static_cast<phys_addr_t>(max_low_pfn) << PAGE_SHIFT)));
  EXPECT_TRUE(virt_addr_valid(__va((static_cast<phys_addr_t>(max_low_pfn) << PAGE_SHIFT) - 1)));
  max_low_pfn = saved_max;
}

}  // namespace
