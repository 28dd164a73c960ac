// Memory of the host port: the page arena and physical addresses, per-CPU
// areas of the two simulated CPUs, and register windows.
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"
#include "host/machine.h"
#include "host/mmio.h"
#include "host/standins.h"

#include <mips/io.h>
#include <mips/page.h>
#include <varnu/gfp.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::host;

DEFINE_PER_CPU(int, hits) = 7;
DEFINE_PER_CPU(long, other_counter);

// Order 1 asks for two contiguous pages, so the arena check below covers 2 * PAGE_SIZE bytes and
// the block must start on a page boundary.
TEST(Arena, PhysicalAddressesGoThroughTheArena) {
  unsigned long page = __get_free_pages(GFP_KERNEL, 1);
  ASSERT_NE(page, 0u);
  EXPECT_EQ(page % PAGE_SIZE, 0u);
  EXPECT_TRUE(in_arena(reinterpret_cast<void *>(page), 2 * PAGE_SIZE));
  // Physical addresses of arena memory lie below arena_size, and __va must map them back to the
  // same pointer.
  phys_addr_t pa = __pa(page);
  EXPECT_LT(pa, arena_size);
  EXPECT_NE(pa, 0u);  // physical page 0 is never handed out
  EXPECT_EQ(__va(pa), reinterpret_cast<void *>(page));
  // The translation keeps the byte offset: page + 5 gives pa + 5, and pa + PAGE_SIZE gives the
  // second page of the block.
  EXPECT_EQ(virt_to_phys(reinterpret_cast<char *>(page) + 5), pa + 5);
  EXPECT_EQ(phys_to_virt(pa + PAGE_SIZE), reinterpret_cast<char *>(page) + PAGE_SIZE);
  // kmalloc memory is kernel memory too.
  void *obj = kmalloc(40, GFP_KERNEL);
  EXPECT_EQ(__va(__pa(obj)), obj);
  kfree(obj);
  free_pages(page, 1);
}

TEST(ArenaDeath, PaOfAnAddressOutsideTheArenaStops) {
  // The "fast" style runs the statement in a forked child right away, so the child must abort with
  // a message that matches the regex.
  GTEST_FLAG_SET(death_test_style, "fast");
  static int not_ram;
  EXPECT_DEATH((void)__pa(&not_ram), "__pa.*not in the page arena");
}

TEST(PerCpu, EachCpuHasItsOwnCopy) {
  machine m(1, {policy::explicit_only});
  // hits has an initializer, so both CPUs' units start at 7 from the copied section; other_counter
  // has none and reads zero in the zeroed units.
  EXPECT_EQ(per_cpu(hits, 0), 7);  // initialised from the image's copy
  EXPECT_EQ(per_cpu(hits, 1), 7);
  EXPECT_NE(per_cpu_ptr(&hits, 0), per_cpu_ptr(&hits, 1));
  // Both copies are cleared so the final values show only the increments made below.
  per_cpu(hits, 0) = 0;
  per_cpu(hits, 1) = 0;
  thread_stack_head h{};
  h.cpu = 1;
  // The started CPU gets a stack head whose cpu is 1, so this_cpu_ptr there reaches CPU 1's copy,
  // while the test itself acts as CPU 0; the loop yields until CPU 1 halts, and the expected 1 and
  // 10 show each increment stayed in its own copy.
  m.start_cpu(1, &h, [](void *) { (*this_cpu_ptr(&hits)) += 10; }, nullptr);
  (*this_cpu_ptr(&hits))++;
  while (!cpu_halted(1)) yield_to(1);
  EXPECT_EQ(per_cpu(hits, 0), 1);
  EXPECT_EQ(per_cpu(hits, 1), 10);
  EXPECT_EQ(per_cpu(other_counter, 1), 0);
}

TEST(PerCpu, DynamicAreasAreZeroedPerCpu) {
  struct stats {
    int a;
    long long b;
  };
  // Every CPU's copy of a dynamic area is zeroed at allocation, so writing CPU 0's copy leaves CPU
  // 1's at zero.
  stats *s = alloc_percpu(stats);
  ASSERT_NE(s, nullptr);
  per_cpu_ptr(s, 0)->a = 1;
  EXPECT_EQ(per_cpu_ptr(s, 1)->a, 0);
  EXPECT_EQ(per_cpu_ptr(s, 1)->b, 0);
  EXPECT_EQ(reinterpret_cast<unsigned long>(per_cpu_ptr(s, 0)) % alignof(stats), 0u);
  // One live dynamic area counts as one; free_percpu(nullptr) returns early, so the count drops
  // only for s.
  EXPECT_EQ(alloc_outstanding().percpu, 1u);
  free_percpu(s);
  free_percpu(nullptr);
  EXPECT_EQ(alloc_outstanding().percpu, 0u);
}

TEST(Mmio, RegisterWindowsReachTheirModel) {
  // A 0x100-byte bank is 64 registers; the window maps physical 0x10400000 to 0x104000ff.
  register_bank bank(0x100);
  mmio_window win(0x10400000, 0x100, &bank);
  bank.reg(0x10) = 0x11223344;
  u32 status = 0;
  // Each read of 0x20 goes through this hook, which ignores the stored value, so the two reads
  // further down return 1 and then 2.
  bank.on_read(0x20, [&](u32) { return ++status; });
  bank.on_write(0x24, [&](u32 v) { bank.reg(0x20) = v; });  // a write-one-to-clear register, say
  char *regs = static_cast<char *>(win.addr());
  EXPECT_EQ(mmio_address(0x10400010), regs + 0x10);
  // 0x10400100 is one past the window's last byte, so no window maps it.
  EXPECT_EQ(mmio_address(0x10400100), nullptr);
  EXPECT_EQ(ioread32(regs + 0x10), 0x11223344u);
  // The bank lays bytes out least significant first: offset 0x11 shifts by 8 to give 0x33, and
  // offset 0x12 with width 2 shifts by 16 to give 0x1122.
  EXPECT_EQ(ioread8(regs + 0x11), 0x33u);
  EXPECT_EQ(ioread16(regs + 0x12), 0x1122u);
  EXPECT_EQ(ioread32be(regs + 0x10), 0x44332211u);
  EXPECT_EQ(ioread32(regs + 0x20), 1u);
  EXPECT_EQ(ioread32(regs + 0x20), 2u);
  // The big-endian write stores 0x04030201; the byte write at 0x31 then replaces only bits 8 to
  // 15, giving 0x0403ab01.
  iowrite32be(0x01020304, regs + 0x30);
  EXPECT_EQ(bank.reg(0x30), 0x04030201u);
  iowrite8(0xab, regs + 0x31);
  EXPECT_EQ(bank.reg(0x30), 0x0403ab01u);
  u32 buf[3] = {5, 6, 7};
  iowrite32_rep(regs + 0x40, buf, 3);
  // Five writes are logged: the big-endian one, the byte, and three repeated writes to offset
  // 0x40, the last of which leaves 7 there.
  ASSERT_EQ(bank.writes().size(), 5u);
  EXPECT_EQ(bank.writes().back().value, 7u);
  EXPECT_EQ(bank.reg(0x40), 7u);
  ioread32_rep(regs + 0x10, buf, 2);
  EXPECT_EQ(buf[1], 0x11223344u);
  // Outside any window the accessors are plain memory accesses.
  u32 plain = 0;
  // &plain lies in no window, so the accessors fall back to a direct store and load of the given
  // width.
  iowrite32(0xcafe, &plain);
  EXPECT_EQ(plain, 0xcafeu);
  EXPECT_EQ(ioread16(&plain), 0xcafeu);
}

TEST(MmioDeath, TouchingAWindowWithoutTheAccessorsFaults) {
  GTEST_FLAG_SET(death_test_style, "fast");
  register_bank bank(0x40);
  mmio_window win(0x10000000, 0x40, &bank);
  // The window is mapped with no access, so a direct store faults in the child; the empty regex
  // accepts any output.
  EXPECT_DEATH(*static_cast<volatile u32 *>(win.addr()) = 1, "");
}

}  // namespace
