// The architecture set-up on the host port: the boot memory map (merging,
// the image's entries, printing, "mem="), the command line from the
// built-in default and the firmware's flags, the boot-memory set-up over
// the map (through the page-allocator stand-in's records) and the map's
// resources.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "arch/mips/kernel/boot_memory.h"
#include "host/machine.h"
#include "host/mmio.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <mips/bmem.h>
#include <mips/bootinfo.h>
#include <mips/sections.h>
#include <mips/vazudav.h>
#include <varnu/bootmem.h>
#include <varnu/cpumask.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/boot_options.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/start_kernel.h>

namespace varnu {
bool operator==(const boot_mem_map_entry &a, const boot_mem_map_entry &b) {
  return a.addr == b.addr && a.size == b.size && a.type == b.type;
}
void PrintTo(const boot_mem_map_entry &e, std::ostream *os) {
  *os << std::hex << "{0x" << e.addr << ", 0x" << e.size << ", " << std::dec << e.type << "}";
}
}  // namespace varnu

namespace {

using namespace varnu;
using mem_range = boottest::range;

constexpr u32 MiB = 1u << 20;

// An image of 2 MiB of code and data at 64 KiB, boot-only part and the
// zero-initialised data after it, the whole ending at 0x400000.
constexpr kernel_image_layout kImage = {0x10000, 0x200000, 0x280000, 0x281000, 0x2c0000, 0x400000, 0x27f000, 0x27f000};

class MemoryMap : public testing::Test {
 protected:
  void SetUp() override {
    memset(&boot_mem_map, 0, sizeof(boot_mem_map));
    usermem = 0;
    n_bmem_regions = 0;
    bmem_disabled = 0;
    bmem_defaults_set = 0;
    memset(bmem_regions, 0, sizeof(bmem_regions));
    zzr_dram0_size_mb = 256;
    host::set_kernel_image_layout(kImage);
  }
  void add(u32 start, u32 size, long type) { add_memory_region(start, size, type); }
  std::vector<boot_mem_map_entry> map() const {
    return std::vector<boot_mem_map_entry>(boot_mem_map.map, boot_mem_map.map + boot_mem_map.entry_count);
  }
};


TEST_F(MemoryMap, RegionsMergeWhenTheyOverlapOrTouchAnEntryOfTheirType) {
  struct region {
    u32 start, size;
    long type;
  };
  struct {
    const char *what;
    std::vector<region> adds;
    std::vector<boot_mem_map_entry> want;
  } cases[] = {
      {"touching RAM merges",
       {{0, 256 * MiB, 1}, {256 * MiB, 256 * MiB, 1}},
       {{0, 512 * MiB, 1}}},
      {"reserved touching RAM stays apart",
       {{0, 256 * MiB, 1}, {256 * MiB, MiB, 3}},
       {{0, 256 * MiB, 1}, {256 * MiB, MiB, 3}}},
      {"overlap grows the entry both ways",
       {{16 * MiB, 16 * MiB, 1}, {8 * MiB, 32 * MiB, 1}},
       {{8 * MiB, 32 * MiB, 1}}},
      {"a gap keeps them apart",
       {{0, MiB, 1}, {MiB + 4096, MiB, 1}},
       {{0, MiB, 1}, {MiB + 4096, MiB, 1}}},
      {"merged into the first match only",
       {{0, MiB, 1}, {4 * MiB, MiB, 1}, {MiB, 3 * MiB, 1}},
       {{0, 4 * MiB, 1}, {4 * MiB, MiB, 1}}},
      {"the top of the address space loses a byte",
       {{0xf0000000, 0x10000000, 2}},
       {{0xf0000000, 0x0fffffff, 2}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const region &r : c.adds) add(r.start, r.size, r.type);
    EXPECT_EQ(map(), c.want);
  }
}

TEST_F(MemoryMap, WrappingRegionAndFullMapAreRefused) {
  host::printk_clear();
  add(0xf0000000, 0x20000000, 1);
  EXPECT_EQ(boot_mem_map.entry_count, 0);
  EXPECT_EQ(host::printk_raw(), KERN_WARNING "Trying to add an invalid memory region, skipped\n");

  for (u32 i = 0; i < 32; i++) add(i * 2 * MiB, MiB, 1);
  host::printk_clear();
  add(100 * MiB, MiB, 1);
  EXPECT_EQ(boot_mem_map.entry_count, 32);
  EXPECT_EQ(host::printk_raw(), KERN_ERR "Ooops! Too many entries in the memory map!\n");
}

TEST_F(MemoryMap, AddpartSkipsEmptyRangesAndStartsInsideAnEntry) {
  add(0, 64 * MiB, 1);
  arch_mem_addpart(0x10000, 0x10000, 1);          // empty
  arch_mem_addpart(0x10000, 0x300000, 4);          // starts inside (any type)
  arch_mem_addpart(64 * MiB, 65 * MiB, 4);         // starts right after: added
  arch_mem_addpart(64 * MiB + 4096, 66 * MiB, 1);  // inside the new type-4 entry
  EXPECT_EQ(map(), (std::vector<boot_mem_map_entry>{{0, 64 * MiB, 1}, {64 * MiB, MiB, 4}}));
}

TEST_F(MemoryMap, PrintedForm) {
  add(0, 256 * MiB, 1);
  add(0x1fc00000, 0x400000, 2);
  add(0x10000000, 0x1000, 3);
  add(0x300000, 0x2000, 4);
  boot_mem_map.map[boot_mem_map.entry_count++] = {0x40000000, 0x1000, 9};
  host::printk_clear();
  print_memory_map();
  EXPECT_EQ(host::printk_raw(),
            KERN_INFO " memory: 10000000 @ 00000000 " KERN_CONT "(usable)\n"
            KERN_INFO " memory: 00400000 @ 1fc00000 " KERN_CONT "(ROM data)\n"
            KERN_INFO " memory: 00001000 @ 10000000 " KERN_CONT "(reserved)\n"
            KERN_INFO " memory: 00002000 @ 00300000 " KERN_CONT "(usable after init)\n"
            KERN_INFO " memory: 00001000 @ 40000000 " KERN_CONT "type 9\n");
}

TEST_F(MemoryMap, MemOptionReplacesTheMapThenAdds) {
  add(0, 256 * MiB, 1);
  char a[] = "128M", b[] = "64M@512M";
  EXPECT_EQ(early_parse_mem(a), 0);
  EXPECT_EQ(map(), (std::vector<boot_mem_map_entry>{{0, 128 * MiB, 1}}));
  EXPECT_EQ(usermem, 1);
  EXPECT_EQ(early_parse_mem(b), 0);
  EXPECT_EQ(map(), (std::vector<boot_mem_map_entry>{{0, 128 * MiB, 1}, {512 * MiB, 64 * MiB, 1}}));
}

// --- The command line -----------------------------------------------------------------

TEST(CommandLine, BuiltInDefaultThenTheFirmwaresFlags) {
  const std::string def = "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8";
  EXPECT_EQ(std::string(builtin_cmdline), def);
  struct {
    const char *builtin, *arcs, *want;
  } cases[] = {
      {def.c_str(), "", def.c_str()},
      {def.c_str(), "root=/dev/sda1 rootfstype=ext4",
       "ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs bmem=192M@64M console=ttyS0,115200n8 root=/dev/sda1 "
       "rootfstype=ext4"},
      {"", "quiet", "quiet"},
      {"", "", ""},
  };
  char saved[COMMAND_LINE_SIZE];
  memcpy(saved, builtin_cmdline, sizeof(saved));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arcs);
    strcpy(builtin_cmdline, c.builtin);
    strcpy(arcs_cmdline, c.arcs);
    strcpy(boot_command_line, "stale");
    setup_command_line();
    EXPECT_STREQ(boot_command_line, c.want);
  }
  // Each append is cut to the 4096 bytes of the line.
  memset(builtin_cmdline, 'a', 4000);
  builtin_cmdline[4000] = 0;
  memset(arcs_cmdline, 'b', 200);
  arcs_cmdline[200] = 0;
  setup_command_line();
  EXPECT_EQ(strlen(boot_command_line), 4095u);
  EXPECT_EQ(boot_command_line[4000], ' ');
  EXPECT_EQ(boot_command_line[4094], 'b');
  memcpy(builtin_cmdline, saved, sizeof(saved));
  arcs_cmdline[0] = 0;
}

// --- Boot memory ------------------------------------------------------------------------
//
// On the real boot bitmap allocator, over a 16 MiB arena block that plays
// the RAM with the image at its start.

class BootMemory : public MemoryMap {
 protected:
  boottest::ram_block ram{12};
  u32 B = ram.base();
  void SetUp() override {
    MemoryMap::SetUp();
    ASSERT_GE(B, 16 * MiB);  // a 16 MiB block never holds frame 0
    // Code and data in the first 640 KiB, a page of no-save data at its end,
    // boot-only code and data up to 768 KiB, zero-initialised data to 1 MiB.
    host::set_kernel_image_layout({B + 0x10000, B + 0x80000, B + 0xa0000, B + 0xa1000, B + 0xc0000, B + 0x100000,
                                   B + 0x9f000, B + 0xa0000});
  }
  static unsigned long pfn(u32 phys) { return phys >> PAGE_SHIFT; }
  static std::vector<mem_range> memory_list() {
    std::vector<mem_range> v;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++)
      if (memblock.memory.regions[i].size)
        v.push_back({memblock.memory.regions[i].base, memblock.memory.regions[i].size});
    return v;
  }
};

TEST_F(BootMemory, RamAboveTheImageIsFreedExceptTheMediaRegion) {
  add(B, 16 * MiB, 1);
  char opt[32];
  snprintf(opt, sizeof(opt), "4M@%uM", (B >> 20) + 8);
  bmem_setup(opt);
  memblock_reserve(B + 0x300000, 0x1000);
  host::printk_clear();
  bootmem_init();

  // The bitmap right above the image, covering frames 0 to the end of RAM.
  const bootmem_data &d = bootmem_node_data[0];
  EXPECT_EQ(d.node_bootmem_map, __va(B + 0x100000));
  EXPECT_EQ(d.node_min_pfn, 0u);
  EXPECT_EQ(d.node_low_pfn, pfn(B + 16 * MiB));
  EXPECT_EQ(min_low_pfn, 0u);
  EXPECT_EQ(max_low_pfn, pfn(B + 16 * MiB));
  EXPECT_EQ(max_pfn, pfn(B + 16 * MiB));
  EXPECT_EQ(memory_list(), (std::vector<mem_range>{{B, 16 * MiB}}));
  // Frames below the RAM get page descriptors that track nothing.
  char wasting[96];
  snprintf(wasting, sizeof(wasting), "Wasting %lu bytes for tracking %lu unused pages\n",
           static_cast<unsigned long>(pfn(B) * sizeof(page)), pfn(B));
  EXPECT_TRUE(host::printk_contains(wasting)) << host::printk_raw();

  // The image, the bitmap, the media region and the reserved block stay
  // reserved; the rest of the RAM is free (the memory map of the present
  // section was taken from its lowest part).
  for (u32 a = B; a < B + 0x100000; a += 0x10000) EXPECT_TRUE(boottest::frame_reserved(pfn(a))) << std::hex << a;
  EXPECT_TRUE(boottest::frame_reserved(pfn(B + 0x100000)));
  for (u32 a = B + 8 * MiB; a < B + 12 * MiB; a += 0x10000) EXPECT_TRUE(boottest::frame_reserved(pfn(a)));
  EXPECT_TRUE(boottest::frame_reserved(pfn(B + 0x300000)));
  for (u32 a : {B + 7 * MiB, B + 8 * MiB - 0x1000, B + 12 * MiB, B + 16 * MiB - 0x1000})
    EXPECT_FALSE(boottest::frame_reserved(pfn(a))) << std::hex << a;
  char line[96];
  snprintf(line, sizeof(line), "bmem: adding 4 MB RESERVED region at %u MB (0x00400000@0x%08x)\n", (B >> 20) + 8,
           B + 8 * MiB);
  EXPECT_TRUE(host::printk_contains(line)) << host::printk_raw();
  EXPECT_EQ(bmem_regions[0].valid, 1);

  // The section is present and has its page descriptors; the no-save page's
  // descriptor is reserved.
  EXPECT_TRUE(present_section(__pfn_to_section(pfn(B))));
  EXPECT_TRUE(pfn_valid(pfn(B)));
  EXPECT_TRUE(PageReserved(pfn_to_page(pfn(B + 0x9f000))));
  EXPECT_FALSE(PageReserved(pfn_to_page(pfn(B + 0xa0000))));
}

TEST_F(BootMemory, CappedAtHighMemoryOtherTypesStayReserved) {
  zzr_dram0_size_mb = 64;  // no media region
  add(B, 16 * MiB, 1);
  add(0x40000000, 512 * MiB, 1);  // used only up to 0x4fffffff
  add(0x60000000, 64 * MiB, 1);   // high memory
  add(0x20000000, 0x10000, 3);    // reserved
  add(0x38000000, 0x2000, 4);     // usable after init
  bootmem_init();
  EXPECT_EQ(max_low_pfn, 0x50000u);
  EXPECT_EQ(bootmem_node_data[0].node_bootmem_map, __va(B + 0x100000));
  EXPECT_EQ(memory_list(), (std::vector<mem_range>{{B, 16 * MiB},
                                                   {0x20000000, 0x10000},
                                                   {0x38000000, 0x2000},
                                                   {0x40000000, 0x10000000}}));
  EXPECT_FALSE(boottest::frame_reserved(0x40000));
  EXPECT_FALSE(boottest::frame_reserved(0x4ffff));
  EXPECT_TRUE(boottest::frame_reserved(0x20000));
  EXPECT_TRUE(boottest::frame_reserved(0x38000));  // present, but not freed
  // Sections are 256 MiB: the reserved entry's section stays absent.
  EXPECT_TRUE(present_section(__pfn_to_section(0x38000)));
  EXPECT_TRUE(present_section(__pfn_to_section(0x40000)));
  EXPECT_FALSE(present_section(__pfn_to_section(0x20000)));
  EXPECT_FALSE(present_section(__pfn_to_section(0x60000)));
}

TEST_F(BootMemory, BitmapGoesToTheLowestUsableFrameAboveTheImage) {
  zzr_dram0_size_mb = 64;
  add(B + 8 * MiB, 8 * MiB, 1);  // listed first
  add(B + 2 * MiB, 2 * MiB, 1);
  host::printk_clear();
  bootmem_init();
  EXPECT_EQ(bootmem_node_data[0].node_bootmem_map, __va(B + 2 * MiB));
  EXPECT_TRUE(boottest::frame_reserved(pfn(B + 2 * MiB)));
  EXPECT_TRUE(boottest::frame_reserved(pfn(B + 4 * MiB)));  // the gap
  char wasting[96];
  snprintf(wasting, sizeof(wasting), "Wasting %lu bytes for tracking %lu unused pages\n",
           static_cast<unsigned long>(pfn(B + 2 * MiB) * sizeof(page)), pfn(B + 2 * MiB));
  EXPECT_TRUE(host::printk_contains(wasting));
}

TEST_F(BootMemory, NoUsableMemoryAboveTheImagePanics) {
  struct {
    const char *what;
    u32 start, size;
    long type;
  } cases[] = {
      {"only reserved memory", B, 16 * MiB, 3},
      {"only memory below the end of the image", B, 0xc0000, 1},
      {"only high memory", 0x50000000, 64 * MiB, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(&boot_mem_map, 0, sizeof(boot_mem_map));
    add(c.start, c.size, c.type);
    auto msg = host::catch_panic([] { bootmem_init(); });
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(*msg, "Incorrect memory mapping !!!");
  }
}

// --- Resources ---------------------------------------------------------------------------

TEST_F(BootMemory, OneResourcePerEntryWithTheImageUnderItsEntry) {
  boottest::start_bootmem(ram, pfn(B + 16 * MiB), true);
  add(0, 256 * MiB, 1);
  add(0x40000000, 512 * MiB, 1);
  add(0x10000000, 0x1000, 3);
  add(0x60000000, MiB, 1);  // high memory: no resource
  host::set_kernel_image_layout({0x10000, 0x200000, 0x280000, 0x281000, 0x2c0000, 0x400000, 0x27f000, 0x27f000});
  resource_init();

  std::vector<std::string> got;
  const resource *ram0 = nullptr;
  // The memory tree's first level, in address order.
  for (const resource *r = iomem_resource.child; r != nullptr; r = r->sibling) {
    char line[96];
    snprintf(line, sizeof(line), "%08x-%08x %s %08x", r->start, r->end, r->name, r->flags);
    got.push_back(line);
    if (r->start == 0) ram0 = r;
    // From boot memory.
    EXPECT_GE(__pa(r), B);
    EXPECT_LT(__pa(r), B + 16 * MiB);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"00000000-0fffffff System RAM 81000200",
                                           "10000000-10000fff reserved 80000200",
                                           "40000000-4fffffff System RAM 81000200"}));
  EXPECT_EQ(code_resource.start, 0x10000u);
  EXPECT_EQ(code_resource.end, 0x1fffffu);
  EXPECT_EQ(data_resource.start, 0x200000u);
  EXPECT_EQ(data_resource.end, 0x27ffffu);
  EXPECT_STREQ(code_resource.name, "Kernel code");
  EXPECT_STREQ(data_resource.name, "Kernel data");
  ASSERT_NE(ram0, nullptr);
  EXPECT_EQ(code_resource.parent, ram0);
  EXPECT_EQ(data_resource.parent, ram0);
  iomem_resource.child = nullptr;
  code_resource.parent = data_resource.parent = nullptr;
  code_resource.sibling = data_resource.sibling = nullptr;
}

// The possible CPUs after the platform's set-up: numbered from 0, as many
// as it found but no more than the "nr_cpus=" limit, and nr_cpu_ids cut
// to them.
TEST(PossibleCpus, NumberedFromZeroAndCutToTheLimit) {
  const cpumask saved_possible = __cpu_possible_mask;
  const unsigned saved_ids = nr_cpu_ids;
  struct {
    unsigned long found;  // the mask the platform left
    unsigned ids;         // nr_cpu_ids before
    unsigned long possible;
    unsigned ids_after;
  } cases[] = {
      {0x3, 2, 0x3, 2},
      {0x1, 2, 0x1, 1},  // one thread enabled
      {0x3, 1, 0x1, 1},  // "nr_cpus=1"
      {0x2, 2, 0x1, 1},  // a hole: renumbered from 0
      {0x1, 1, 0x1, 1},
  };
  for (const auto &c : cases) {
    __cpu_possible_mask = cpumask{{c.found}};
    nr_cpu_ids = c.ids;
    setup_possible_cpus();
    EXPECT_EQ(__cpu_possible_mask.bits[0], c.possible) << c.found << " " << c.ids;
    EXPECT_EQ(nr_cpu_ids, c.ids_after) << c.found << " " << c.ids;
  }
  __cpu_possible_mask = saved_possible;
  nr_cpu_ids = saved_ids;
}

TEST(TimeInit, PlatformClocksThenTheTimersClockEvents) {
  host::setup_standins_reset();
  // The measurement of the platform clocks: a wake-up timer that moves
  // 100000 ticks per read, Count 270000 over the 20 ms.
  host::register_bank aon{0x1000};
  host::mmio_window window{0x10408000, 0x1000, &aon};
  u32 ticks = 1;
  aon.on_read(0xe90, [&](u32) {
    ticks += 100000;
    return 27000000 - ticks;
  });
  host::cp0_on_read(9, 0, [](unsigned, u32) { return 270000u; });
  const unsigned long saved_khz = zzr_cpu_khz;
  host::printk_clear();
  time_init();
  EXPECT_TRUE(host::printk_contains("Detected MIPS clock frequency: 27 MHz (13.500 MHz counter)"));
  EXPECT_EQ(host::time_init_steps(), (std::vector<std::string>{"r4k_clockevent_init"}));
  zzr_cpu_khz = saved_khz;
}

}  // namespace
