// Start-up's sysfs tree, the CPU subsystem's files, system-core order, and
// the platform bus: naming and automatic ids, resource claiming and its
// roll-back, matching rules, resource and interrupt look-up.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "drivers/base/dm_fixture.h"

#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/platform_device.h>

namespace varnu {
namespace {

using test::dm_env;

// Every test gets its own dm_env, so driver_init's tree is built fresh before the test and removed
// by driver_model_reset_for_test afterwards; devices or drivers a test leaves registered do not
// reach the next test.
class Platform : public ::testing::Test {
 protected:
  dm_env env;
};

TEST_F(Platform, StartUpTree) {
  for (const char *dir : {"devices", "dev/block", "dev/char", "bus", "devices/system", "class", "firmware",
                          "devices/platform", "bus/platform", "devices/system/cpu", "bus/cpu",
                          "bus/platform/drivers_probe", "bus/platform/devices", "bus/platform/drivers"})
    EXPECT_TRUE(dm_env::exists(dir)) << dir;
  EXPECT_EQ(dm_env::show("devices/system/cpu/kernel_max"), "1\n");
}

TEST_F(Platform, CpuMasksAndOfflineFile) {
  // These masks and nr_cpu_ids are globals the rest of the program reads, so the test saves them
  // here and puts them back at its end.
  cpumask saved_online = __cpu_online_mask, saved_possible = __cpu_possible_mask;
  unsigned saved_ids = nr_cpu_ids;
  nr_cpu_ids = 2;
  // Bits 0b11 mark CPUs 0 and 1 as possible and 0b1 marks only CPU 0 online, so "online" shows 0,
  // "offline" shows 1 and "possible" shows the range 0-1.
  __cpu_possible_mask.bits[0] = 3;
  __cpu_online_mask.bits[0] = 1;
  EXPECT_EQ(dm_env::show("devices/system/cpu/online"), "0\n");
  EXPECT_EQ(dm_env::show("devices/system/cpu/offline"), "1\n");
  EXPECT_EQ(dm_env::show("devices/system/cpu/possible"), "0-1\n");
  // With both possible CPUs online the offline set is empty, and the file still ends with a
  // newline.
  __cpu_online_mask.bits[0] = 3;
  EXPECT_EQ(dm_env::show("devices/system/cpu/offline"), "\n");

  // A processor that is not hot-pluggable has no "online" file.
  static cpu c0{}, c1{};
  // Only c1 is hot-pluggable, so only cpu1 gets an "online" file and only CPU 1 passes
  // cpu_is_hotpluggable.
  c1.hotpluggable = 1;
  ASSERT_EQ(register_cpu(&c0, 0), 0);
  ASSERT_EQ(register_cpu(&c1, 1), 0);
  EXPECT_TRUE(dm_env::exists("devices/system/cpu/cpu0"));
  EXPECT_FALSE(dm_env::exists("devices/system/cpu/cpu0/online"));
  EXPECT_EQ(dm_env::show("devices/system/cpu/cpu1/online"), "1\n");
  EXPECT_EQ(get_cpu_device(1), &c1.dev);
  EXPECT_TRUE(cpu_is_hotpluggable(1));
  EXPECT_FALSE(cpu_is_hotpluggable(0));
  // Unregistering clears the CPU's device slot, so get_cpu_device(1) returns null afterwards.
  unregister_cpu(&c1);
  unregister_cpu(&c0);
  EXPECT_EQ(get_cpu_device(1), nullptr);
  __cpu_online_mask = saved_online;
  __cpu_possible_mask = saved_possible;
  nr_cpu_ids = saved_ids;
}

TEST_F(Platform, SyscoreOrder) {
  static std::string log;
  static int fail_b;
  log.clear();
  fail_b = 0;
  // The initialisers fill the list link, then the suspend, resume and shutdown callbacks; each
  // suspend logs first and then returns its status through the comma operator, and b has no
  // shutdown callback.
  static syscore_ops a{{}, [] { return (log += "sA ", 0); }, [] { log += "rA "; }, [] { log += "dA "; }};
  static syscore_ops b{{}, [] { return (log += "sB ", fail_b); }, [] { log += "rB "; }, nullptr};
  static syscore_ops c{{}, [] { return (log += "sC ", 0); }, [] { log += "rC "; }, [] { log += "dC "; }};
  register_syscore_ops(&a);
  register_syscore_ops(&b);
  register_syscore_ops(&c);
  // The suspend and resume calls below run with local interrupts disabled, and interrupts are
  // enabled again after the failing pass.
  local_irq_disable();
  EXPECT_EQ(syscore_suspend(), 0);
  syscore_resume();
  // Suspend walks from the last registered record (c) back to a, and resume walks the other way,
  // giving "sC sB sA rA rB rC".
  EXPECT_EQ(log, "sC sB sA rA rB rC ");
  log.clear();
  fail_b = -EIO;
  // When b fails with -EIO, a is never suspended and only c, which was already suspended, is
  // resumed, so the log is "sC sB rC".
  EXPECT_EQ(syscore_suspend(), -EIO);
  EXPECT_EQ(log, "sC sB rC ");
  local_irq_enable();
  EXPECT_TRUE(host::printk_contains("PM: System core suspend callback"));
  // Shutdown: the last registered first; a record without the callback is
  // passed over.
  log.clear();
  syscore_shutdown();
  EXPECT_EQ(log, "dC dA ");
  unregister_syscore_ops(&a);
  unregister_syscore_ops(&b);
  unregister_syscore_ops(&c);
}

// Allocates the device, attaches n resources when n is not zero, and adds it; on failure it drops
// the reference and returns the error as a pointer, so callers test the result with IS_ERR.
platform_device *add(const char *name, int id, const resource *res = nullptr, unsigned n = 0) {
  platform_device *p = platform_device_alloc(name, id);
  EXPECT_NE(p, nullptr);
  if (n) EXPECT_EQ(platform_device_add_resources(p, res, n), 0);
  int err = platform_device_add(p);
  if (err) {
    platform_device_put(p);
    return ERR_PTR<platform_device>(err);
  }
  return p;
}

TEST_F(Platform, NamesAndAutomaticIds) {
  struct row {
    int id;
    const char *name;
  };
  // Id -1 gives the bare name, a nonnegative id appends ".id", and -2 asks for an automatic id,
  // giving ".N.auto" with N the first free number, here 0.
  const row rows[] = {{-1, "serial8250"}, {2, "serial8250.2"}, {-2, "serial8250.0.auto"}};
  for (const row &r : rows) {
    platform_device *p = add("serial8250", r.id);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_STREQ(dev_name(&p->dev), r.name);
    EXPECT_TRUE(dm_env::exists(std::string("devices/platform/") + r.name));
    // The bus's devices entry is a link to the device's directory under /devices/platform.
    EXPECT_EQ(dm_env::link(std::string("bus/platform/devices/") + r.name), std::string("/devices/platform/") + r.name);
    EXPECT_EQ(dm_env::show(std::string("devices/platform/") + r.name + "/modalias"), "platform:serial8250\n");
    platform_device_unregister(p);
  }
  // Ids come back: the next automatic device reuses 0.
  platform_device *a = add("x", -2), *b = add("x", -2);
  EXPECT_STREQ(dev_name(&a->dev), "x.0.auto");
  EXPECT_STREQ(dev_name(&b->dev), "x.1.auto");
  platform_device_unregister(a);
  platform_device *c = add("x", -2);
  EXPECT_STREQ(dev_name(&c->dev), "x.0.auto");
  platform_device_unregister(b);
  platform_device_unregister(c);
}

TEST_F(Platform, ResourceConflictRollsBack) {
  // The windows overlap: the first ends at 0x104000ff and the second starts at 0x10400080, so
  // claiming resource 1 fails with -EBUSY after resource 0 was claimed.
  const resource res[] = {
      {.start = 0x10400000, .end = 0x104000ff, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = 0x10400080, .end = 0x104001ff, .name = nullptr, .flags = IORESOURCE_MEM},
  };
  platform_device *p = add("clash", -1, res, 2);
  EXPECT_EQ(p, ERR_PTR<platform_device>(-EBUSY));
  EXPECT_TRUE(host::printk_contains("failed to claim resource 1"));
  EXPECT_FALSE(dm_env::exists("devices/platform/clash"));
  // The first window was given back: a device may claim it now.
  platform_device *q = add("ok", -1, res, 1);
  ASSERT_FALSE(IS_ERR(q));
  EXPECT_STREQ(q->resource[0].name, "ok") << "a resource without name takes the device's";
  platform_device_unregister(q);
}

TEST_F(Platform, ResourceAndIrqLookUp) {
  // Resource indices count within one type: MEM 0 is regs and MEM 1 is dma; IRQ 0 is rx (25) and
  // IRQ 1 is tx (26).
  const resource res[] = {
      {.start = 0x10500000, .end = 0x105000ff, .name = "regs", .flags = IORESOURCE_MEM},
      {.start = 25, .end = 25, .name = "rx", .flags = IORESOURCE_IRQ},
      {.start = 0x10500100, .end = 0x105001ff, .name = "dma", .flags = IORESOURCE_MEM},
      {.start = 26, .end = 26, .name = "tx", .flags = IORESOURCE_IRQ},
  };
  platform_device *p = add("mac", 0, res, 4);
  ASSERT_FALSE(IS_ERR(p));
  // MEM index 1 is the third entry, starting at 0x10500100; there is no MEM index 2, so that
  // look-up returns null.
  EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 1)->start, 0x10500100u);
  EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 2), nullptr);
  // The name look-up returns a pointer into the device's own resource array, not into the caller's
  // res.
  EXPECT_EQ(platform_get_resource_byname(p, IORESOURCE_MEM, "dma"), &p->resource[2]);
  EXPECT_EQ(platform_get_resource_byname(p, IORESOURCE_IRQ, "dma"), nullptr) << "the type must match too";
  // The IRQ number is the start of the IRQ resource at that index among IRQ resources; an index or
  // name with no match gives -ENXIO.
  EXPECT_EQ(platform_get_irq(p, 1), 26);
  EXPECT_EQ(platform_get_irq(p, 2), -ENXIO);
  EXPECT_EQ(platform_get_irq_byname(p, "rx"), 25);
  EXPECT_EQ(platform_get_irq_byname(p, "none"), -ENXIO);
  EXPECT_EQ(platform_irq_count(p), 2);
  platform_device_unregister(p);
}

// Each probe appends "driver:device"; returning 0 lets every probe bind.
std::vector<std::string> probes;
int record_probe(platform_device *pdev) {
  probes.push_back(std::string(pdev->dev.driver->name) + ":" + dev_name(&pdev->dev));
  return 0;
}

TEST_F(Platform, MatchRulesAndOverride) {
  probes.clear();
  // The table ends with an entry whose name is empty.
  static const platform_device_id ids[] = {{"ehci-zzr", 7}, {""}};
  platform_driver by_table{}, by_name{}, foo{};
  by_table.probe = record_probe;
  by_table.driver.name = "tabled";
  by_table.id_table = ids;
  by_name.probe = record_probe;
  by_name.driver.name = "tabled-name";
  foo.probe = record_probe;
  foo.driver.name = "foo";
  // All three drivers are registered before any device, so matching happens when each device is
  // added.
  ASSERT_EQ(platform_driver_register(&by_table), 0);
  ASSERT_EQ(platform_driver_register(&by_name), 0);
  ASSERT_EQ(platform_driver_register(&foo), 0);

  platform_device *e = add("ehci-zzr", -1);
  // Only by_table's id table names "ehci-zzr"; "tabled" matches no driver, because by_table is
  // matched by its table and the other names differ.
  platform_device *t = add("tabled", -1);  // the id-table driver never matches by name
  EXPECT_EQ(probes, (std::vector<std::string>{"tabled:ehci-zzr"}));
  EXPECT_EQ(e->id_entry, &ids[0]);
  EXPECT_EQ(t->dev.driver, nullptr);

  // An override binds only to the driver of that name.
  platform_device *o = platform_device_alloc("ehci-zzr", 5);
  // The override is set before the add, so the first match already uses it: the device binds to
  // foo although by_table's id table names it.
  o->driver_override = kstrdup("foo", GFP_KERNEL);
  ASSERT_EQ(platform_device_add(o), 0);
  EXPECT_EQ(o->dev.driver, &foo.driver);
  EXPECT_EQ(dm_env::show("devices/platform/ehci-zzr.5/driver_override"), "foo\n");
  // Storing a lone newline clears the override; the store reports the one byte it consumed.
  EXPECT_EQ(dm_env::store("devices/platform/ehci-zzr.5/driver_override", "\n"), 1);
  EXPECT_EQ(o->driver_override, nullptr);
  EXPECT_EQ(o->dev.driver, &foo.driver) << "a changed override does not unbind";

  platform_device_unregister(o);
  platform_device_unregister(t);
  platform_device_unregister(e);
  platform_driver_unregister(&foo);
  platform_driver_unregister(&by_name);
  platform_driver_unregister(&by_table);
}

TEST_F(Platform, OneShotDriverProbe) {
  platform_driver lonely{};
  lonely.driver.name = "lonely";
  // With no matching device the one-shot probe returns -ENODEV and leaves no driver directory
  // behind.
  EXPECT_EQ(platform_driver_probe(&lonely, record_probe), -ENODEV);
  EXPECT_FALSE(dm_env::exists("bus/platform/drivers/lonely"));

  platform_device *p = add("once", -1);
  platform_driver once{};
  once.driver.name = "once";
  EXPECT_EQ(platform_driver_probe(&once, record_probe), 0);
  EXPECT_EQ(p->dev.driver, &once.driver);
  // After a one-shot probe the driver has no bind file, so no device can be bound to it by hand
  // later.
  EXPECT_FALSE(dm_env::exists("bus/platform/drivers/once/bind"));
  platform_device *late = add("once", 1);
  EXPECT_EQ(late->dev.driver, nullptr) << "devices added later never bind";
  platform_device_unregister(late);
  platform_device_unregister(p);
  platform_driver_unregister(&once);
}

TEST_F(Platform, RegisterFullCopiesTheDmaMask) {
  const u32 data = 0x5a5a;
  platform_device_info info{};
  info.name = "full";
  info.id = -1;
  info.data = &data;
  info.size_data = sizeof(data);
  info.dma_mask = DMA_BIT_MASK(32);
  // The platform data is copied, since the pointer differs from &data, and the DMA mask is set in
  // a newly allocated word and in the coherent mask.
  platform_device *p = platform_device_register_full(&info);
  ASSERT_FALSE(IS_ERR(p));
  ASSERT_NE(p->dev.dma_mask, nullptr);
  EXPECT_EQ(*p->dev.dma_mask, DMA_BIT_MASK(32));
  EXPECT_EQ(p->dev.coherent_dma_mask, DMA_BIT_MASK(32));
  EXPECT_EQ(*static_cast<u32 *>(dev_get_platdata(&p->dev)), data);
  EXPECT_NE(dev_get_platdata(&p->dev), &data);
  kfree(p->dev.dma_mask);  // the word belongs to its creator
  platform_device_unregister(p);
}

}  // namespace
}  // namespace varnu
