// Memory sections: presence marking, the range limits, the descriptor
// array encoding and the frame/descriptor round trip.
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/mmzone.h>

namespace {

using namespace varnu;
using namespace varnu::host;

class Sparse : public testing::Test {
 protected:
  // The memory-model state is cleared before and after each test, so sections marked by one test
  // never leak into another.
  void SetUp() override { mmtest::reset_mm_state(); }
  void TearDown() override { mmtest::reset_mm_state(); }
};

TEST_F(Sparse, MemoryPresentRoundsDownToASection) {
  // Sections span 0x10000 frames here. The start 0x18000 rounds down to section 1, and the end
  // 0x28000 falls in section 2, so only sections 1 and 2 are marked.
  memory_present(0, 0x18000, 0x28000);
  EXPECT_EQ(mem_section[0].section_mem_map, 0u);
  EXPECT_EQ(mem_section[1].section_mem_map, SECTION_MARKED_PRESENT);
  EXPECT_EQ(mem_section[2].section_mem_map, SECTION_MARKED_PRESENT);
  EXPECT_EQ(mem_section[3].section_mem_map, 0u);
  // A marked section keeps its word (and its early node).
  memory_present(0, 0x30000, 0x30001);
  // Section 3 is already marked by node 0, so node 1's call leaves its word as it was.
  memory_present(1, 0x30000, 0x40000);
  EXPECT_EQ(mem_section[3].section_mem_map, SECTION_MARKED_PRESENT);
  memory_present(1, 0x40000, 0x40001);
  // Section 4 is first marked by node 1, so its word carries node 1 at SECTION_NID_SHIFT.
  EXPECT_EQ(mem_section[4].section_mem_map, (1u << SECTION_NID_SHIFT) | SECTION_MARKED_PRESENT);
  // Present but without descriptors: not valid frames.
  EXPECT_FALSE(pfn_valid(0x18000));
  EXPECT_FALSE(pfn_valid(0x800000));
}

TEST_F(Sparse, RangesBeyondTheTableAreClippedWithOneWarning) {
  // 128 sections of 0x10000 frames end at 0x800000. The range is clipped there, with one warning
  // over three calls, and section 127 is still marked.
  for (int i = 0; i < 3; i++) memory_present(0, 0x7F0000, 0x900000);
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_EQ(mem_section[127].section_mem_map, SECTION_MARKED_PRESENT);
  // A start beyond the table: its own once-flag; nothing is marked.
  for (int i = 0; i < 2; i++) memory_present(0, 0x900000, 0x910000);
  EXPECT_EQ(take_warnings().size(), 1u);
  unsigned long s = 0x900000, e = 0x910000;
  // Both ends beyond the table clip to 0x800000, leaving an empty range.
  mminit_validate_memmodel_limits(&s, &e);
  EXPECT_EQ(s, 0x800000u);
  EXPECT_EQ(e, 0x800000u);
}

TEST_F(Sparse, MemmapSizeCountsPresentSectionsOfTheNode) {
  memory_present(0, 0, 0x20000);
  // Two present sections hold 131072 frames. Extending the range to 0x30000 adds an absent
  // section, so the size is unchanged.
  EXPECT_EQ(node_memmap_size_bytes(0, 0, 0x20000), 131072u * sizeof(page));
  EXPECT_EQ(node_memmap_size_bytes(0, 0, 0x30000), 131072u * sizeof(page));
  EXPECT_EQ(usemap_size(), 32u);
  // The section number is the entry's index in mem_section.
  EXPECT_EQ(__section_nr(&mem_section[5]), 5u);
}

TEST_F(Sparse, EncodedMapWordsDecodeToTheSectionsFirstDescriptor) {
  static page fake_map[4];
  unsigned long pnum = 3;
  // The word stores the array minus the section's first frame.
  unsigned long word = reinterpret_cast<unsigned long>(fake_map) - section_nr_to_pfn(pnum) * sizeof(page);
  // Decoding masks off the flag bits and adds back the section's first frame times sizeof(page),
  // which yields the array itself.
  EXPECT_EQ(sparse_decode_mem_map(word | SECTION_HAS_MEM_MAP | SECTION_MARKED_PRESENT, pnum), fake_map);
}

TEST(SparseBooted, FrameAndDescriptorRoundTrip) {
  // Boots 16 MiB of RAM so the sections carry real descriptor arrays and pageblock flags.
  mmtest::memory mem(12, {{0, 16u << 20}});
  struct mem_section *ms = &mem_section[pfn_to_section_nr(mem.start_pfn())];
  ASSERT_TRUE(valid_section(ms));
  ASSERT_NE(ms->pageblock_flags, nullptr);
  page *base = __section_mem_map_addr(ms);
  for (unsigned long pfn : {mem.start_pfn(), mem.start_pfn() + 1, mem.start_pfn() + 1023, mem.end_pfn() - 1}) {
    SCOPED_TRACE(pfn);
    EXPECT_TRUE(pfn_valid(pfn));
    page *p = pfn_to_page(pfn);
    // base + pfn holds for any frame because the encoded word has already subtracted the section's
    // first frame.
    EXPECT_EQ(p, base + pfn);
    EXPECT_EQ(page_to_pfn(p), pfn);
    EXPECT_EQ(page_to_section(p), pfn_to_section_nr(pfn));
    EXPECT_EQ(page_zonenum(p), ZONE_NORMAL);
    EXPECT_EQ(virt_to_page(page_address(p)), p);
    EXPECT_EQ(__pa(page_address(p)), PFN_PHYS(pfn));
  }
  // Decoding the booted section's own word gives the descriptor of its first frame.
  EXPECT_EQ(sparse_decode_mem_map(ms->section_mem_map, pfn_to_section_nr(mem.start_pfn())),
            pfn_to_page(section_nr_to_pfn(pfn_to_section_nr(mem.start_pfn()))));
}

}  // namespace
