// Memory remapping decisions: RAM keeps its direct mapping, other memory is
// mapped with the requested policy (the platform window first), mixed ranges
// and second mappings of RAM are refused, and unmapping touches only the
// virtual-mapping area.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/memremap.h>
#include <varnu/mmzone.h>
#include <varnu/registry_placeholders.h>
#include <varnu/device.h>
#include <varnu/devres.h>

namespace {

using namespace varnu;

struct map_call {
  std::string who;
  unsigned long phys;
  unsigned long size;
  unsigned long attr;
};
std::vector<map_call> calls;
bool window_answers;

constexpr unsigned long VMAP_BASE = 0xc0000000;

struct Memremap : ::testing::Test {
  // RAM covers 0 to 0x0fffffff and device memory starts right after it, so a range crossing
  // 0x10000000 is mixed.
  resource ram = {0x00000000, 0x0fffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY};
  resource dev = {0x10000000, 0x1000ffff, "dev", IORESOURCE_MEM};
  void SetUp() override {
    host::printk_clear();
    calls.clear();
    window_answers = false;
    ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &dev), 0);
    // Section 0 (frames 0-0xffff) has page descriptors.
    saved_section0 = mem_section[0].section_mem_map;
    mem_section[0].section_mem_map = SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
    registry_placeholders.plat_ioremap = [](phys_addr_t p, unsigned long s, unsigned long a) -> void * {
      calls.push_back({"window", p, s, a});
      return window_answers ? reinterpret_cast<void *>(p + 0xa0000000) : nullptr;
    };
    registry_placeholders.ioremap = [](phys_addr_t p, phys_addr_t s, unsigned long a) -> void * {
      calls.push_back({"ioremap", p, s, a});
      // The result keeps only the low 20 bits of phys, so a mapping of 0x00100000 comes back as
      // 0xc0000000.
      return reinterpret_cast<void *>(VMAP_BASE + (p & 0xfffff));
    };
    registry_placeholders.is_vmalloc_addr = [](const void *a) {
      return reinterpret_cast<unsigned long>(a) >= VMAP_BASE;
    };
    registry_placeholders.plat_iounmap = [](const void *a) {
      calls.push_back({"window unmap", reinterpret_cast<unsigned long>(a), 0, 0});
      return 0;
    };
    registry_placeholders.iounmap = [](const void *a) {
      calls.push_back({"iounmap", reinterpret_cast<unsigned long>(a), 0, 0});
    };
  }
  void TearDown() override {
    release_resource(&ram);
    release_resource(&dev);
    registry_placeholders = {};
    mem_section[0].section_mem_map = saved_section0;
  }
  unsigned long saved_section0 = 0;
};

TEST_F(Memremap, Decisions) {
  EXPECT_EQ(memremap(0x1000, 0x1000, 0), nullptr);
  EXPECT_TRUE(calls.empty());

  // Write-back on RAM: the direct mapping, and nothing to undo.
  void *a = memremap(0x123000, 0x2000, MEMREMAP_WB);
  EXPECT_EQ(a, reinterpret_cast<void *>(0x80123000));
  EXPECT_TRUE(calls.empty());
  memunmap(a);
  EXPECT_TRUE(calls.empty());

  // RAM without page descriptors: mapped cacheable, window first.
  void *b = memremap(0x0ffff000, 0x1000, MEMREMAP_WB);
  // Dropping SECTION_HAS_MEM_MAP makes every later RAM frame in section 0 lack descriptors, so the
  // next call cannot use the direct mapping.
  mem_section[0].section_mem_map = SECTION_MARKED_PRESENT;
  ASSERT_EQ(calls.size(), 0u);  // frame 0xffff is still valid
  b = memremap(0x00100000, 0x1000, MEMREMAP_WB);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, "window");
  EXPECT_EQ(calls[0].attr, 3u << 9);
  EXPECT_EQ(calls[1].who, "ioremap");
  EXPECT_EQ(calls[1].attr, 3u << 9);
  calls.clear();
  // The address lies at or above VMAP_BASE, so memunmap tries the window unmap first and then
  // iounmap.
  memunmap(b);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].who, "window unmap");
  EXPECT_EQ(calls[1].who, "iounmap");
  calls.clear();

  // Device memory: write-through and write-combining are uncached.
  for (unsigned long flags : std::vector<unsigned long>{MEMREMAP_WT, MEMREMAP_WC, MEMREMAP_WT | MEMREMAP_WC}) {
    SCOPED_TRACE(flags);
    calls.clear();
    void *d = memremap(0x10001000, 0x100, flags);
    EXPECT_NE(d, nullptr);
    ASSERT_EQ(calls.size(), 2u);
    // The second call is ioremap, and it gets the range unchanged with the uncached attribute for
    // all three flag sets.
    EXPECT_EQ(calls[1].attr, 2u << 9);
    EXPECT_EQ(calls[1].phys, 0x10001000u);
    EXPECT_EQ(calls[1].size, 0x100u);
  }

  // The platform window wins when it answers.
  calls.clear();
  window_answers = true;
  EXPECT_EQ(memremap(0x10000000, 0x100, MEMREMAP_WB), reinterpret_cast<void *>(0xb0000000));
  // Only the window was called; ioremap is skipped once the window answers.
  EXPECT_EQ(calls.size(), 1u);
  // Write-back over device memory that fits nowhere: NULL.
  window_answers = false;
  registry_placeholders.ioremap = nullptr;
  EXPECT_EQ(memremap(0x10000000, 0x100, MEMREMAP_WB), nullptr);
}

// Refusals warn once each.
TEST_F(Memremap, MixedRangesAndSecondMappingsOfRamAreRefused) {
  // 0x0ffff000 plus 0x2000 runs past the end of RAM into device memory, so the range is mixed and
  // refused.
  EXPECT_EQ(memremap(0x0ffff000, 0x2000, MEMREMAP_WB), nullptr);
  EXPECT_TRUE(host::printk_contains("memremap attempted on mixed range 0x0ffff000 size: 0x2000\n"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(memremap(0x0ffff000, 0x2000, MEMREMAP_WT), nullptr);
  // The same refusal with other flags warns no second time.
  EXPECT_TRUE(host::take_warnings().empty());

  EXPECT_EQ(memremap(0x1000, 0x1000, MEMREMAP_WT), nullptr);
  EXPECT_TRUE(host::printk_contains("memremap attempted on ram 0x00001000 size: 0x1000\n"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(calls.empty());  // no mapping was tried
  // Write-back with more: the direct mapping serves it.
  EXPECT_EQ(memremap(0x1000, 0x1000, MEMREMAP_WB | MEMREMAP_WT), reinterpret_cast<void *>(0x80001000));
}

// The devres list is circular with d.devres_head as its sentinel, so the walk stops on returning
// to it.
size_t records(device &d) {
  size_t n = 0;
  for (list_link *l = d.devres_head.next; l != &d.devres_head; l = l->next) n++;
  return n;
}

TEST_F(Memremap, DeviceManaged) {
  // The lock and list are set up by hand because devm_memremap adds to them.
  device d{};
  spin_lock_init(&d.devres_lock);
  list_init(&d.devres_head);
  void *a = devm_memremap(&d, 0x10002000, 0x100, MEMREMAP_WC);
  ASSERT_FALSE(IS_ERR(a));
  EXPECT_EQ(records(d), 1u);
  calls.clear();
  // Unmapping removes the record and undoes the mapping, through iounmap as the last call.
  devm_memunmap(&d, a);
  EXPECT_EQ(records(d), 0u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].who, "iounmap");

  devm_memunmap(&d, a);  // not held: warns
  EXPECT_EQ(host::take_warnings().size(), 1u);

  // With no flags the mapping fails with -ENXIO, and no record is left behind.
  EXPECT_EQ(PTR_ERR(devm_memremap(&d, 0x10002000, 0x100, 0)), -ENXIO);
  EXPECT_EQ(records(d), 0u);
  host::fail_allocations(0);
  // Allocation failing makes devm_memremap return -ENOMEM rather than a mapping.
  EXPECT_EQ(PTR_ERR(devm_memremap(&d, 0x10002000, 0x100, MEMREMAP_WC)), -ENOMEM);
  host::stop_failing_allocations();
}

}  // namespace
