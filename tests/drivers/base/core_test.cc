// The device core, buses and binding, and classes, on the real sysfs tree:
// directories and files made and removed, release on the last reference,
// probe results and order, the bind files, class directories and links.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "drivers/base/dm_fixture.h"
#include "kernel/wq_harness.h"

#include <varnu/boot_options.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {
namespace {

using test::dm_env;

// Count of release calls made through count_release; each fixture's SetUp zeroes it, and tests
// compare it with the number of device records that should have been freed by then.
int released;
// Release hook given to every device built by new_device: it counts the call and frees the record
// with delete, which pairs with the new in new_device.
void count_release(device *dev) {
  released++;
  delete dev;
}

// Builds a device that is initialized but not added; a null name leaves it unnamed, and devt 0
// (major 0) means no dev file is made. The caller owns the initial reference, which
// device_unregister or put_device later drops.
device *new_device(const char *name, device *parent = nullptr, bus_type *bus = nullptr, dev_t devt = 0) {
  auto *dev = new device{};
  device_initialize(dev);
  if (name) dev_set_name(dev, "%s", name);
  dev->parent = parent;
  dev->bus = bus;
  dev->devt = devt;
  dev->release = count_release;
  return dev;
}

class DeviceCore : public ::testing::Test {
 protected:
  dm_env env;
  // Reset per test so counts from earlier tests do not leak into the release checks.
  void SetUp() override { released = 0; }
};

TEST_F(DeviceCore, AddBuildsTheDirectoryAndDevFileAndDelRemovesThem) {
  device *parent = new_device("top");
  ASSERT_EQ(device_add(parent), 0);
  // MKDEV(4, 64) shows up as "4:64" both in the dev file and as the link name under dev/char.
  device *child = new_device("kid", parent, nullptr, MKDEV(4, 64));
  ASSERT_EQ(device_add(child), 0);

  EXPECT_TRUE(dm_env::exists("devices/top/uevent"));
  EXPECT_EQ(dm_env::show("devices/top/kid/dev"), "4:64\n");
  EXPECT_EQ(dm_env::link("dev/char/4:64"), "/devices/top/kid");
  EXPECT_FALSE(dm_env::exists("devices/top/dev")) << "major 0: no dev file";

  // The parent's children list holds the child.
  int seen = 0;
  // Returning 0 keeps the walk going over every child; the data pointer is the counter, so seen
  // ends at the number of children, here 1.
  device_for_each_child(parent, &seen, [](device *, void *d) {
    ++*static_cast<int *>(d);
    return 0;
  });
  EXPECT_EQ(seen, 1);

  // device_del removes the directory and the dev/char link but keeps the caller's reference, so
  // the release only runs at the put_device below.
  device_del(child);
  EXPECT_FALSE(dm_env::exists("devices/top/kid"));
  EXPECT_FALSE(dm_env::exists("dev/char/4:64"));
  EXPECT_EQ(released, 0) << "the caller's reference keeps the record";
  put_device(child);
  EXPECT_EQ(released, 1);
  // Unregistering the parent is deletion plus the last put; released reaches 2 because the child
  // was already freed.
  device_unregister(parent);
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(dm_env::exists("devices/top"));
}

TEST_F(DeviceCore, NamingRules) {
  // No name of any kind: refused, nothing left behind.
  device *anon = new_device(nullptr);
  // With no name, no init_name and no bus prefix, the add fails with -EINVAL and p stays null, so
  // the record can still be dropped with put_device.
  EXPECT_EQ(device_add(anon), -EINVAL);
  EXPECT_EQ(anon->p, nullptr);
  put_device(anon);
  EXPECT_EQ(released, 1);

  // The initial name wins and is cleared; a bus prefix names by id.
  static bus_type tbus = {.name = "tbus", .dev_name = "cpu"};
  ASSERT_EQ(bus_register(&tbus), 0);
  auto *dev = new_device(nullptr, nullptr, &tbus);
  dev->id = 3;
  ASSERT_EQ(device_add(dev), 0);
  EXPECT_STREQ(dev_name(dev), "cpu3");
  EXPECT_EQ(dm_env::link("bus/tbus/devices/cpu3"), "/devices/cpu3");
  EXPECT_EQ(dm_env::link("devices/cpu3/subsystem"), "/bus/tbus");
  device_unregister(dev);

  auto *named = new_device(nullptr);
  // device_add takes init_name as the name and then clears the field, as the next checks show.
  named->init_name = "early";
  ASSERT_EQ(device_add(named), 0);
  EXPECT_EQ(named->init_name, nullptr);
  EXPECT_TRUE(dm_env::exists("devices/early"));
  device_unregister(named);
  bus_unregister(&tbus);
  EXPECT_FALSE(dm_env::exists("bus/tbus"));
}

TEST_F(DeviceCore, ReleaseRuleAndMissingRelease) {
  static int type_released;
  type_released = 0;
  // The type's release serves a device that has no release of its own; this device is built by
  // hand, so its release field stays empty.
  static const device_type t = {.name = "thing", .release = [](device *d) {
    type_released++;
    delete d;
  }};
  auto *dev = new device{};
  dev->type = &t;
  dev_set_name(dev, "typed");
  ASSERT_EQ(device_register(dev), 0);
  // The extra reference keeps the record alive through device_unregister; the type release runs
  // only at the matching put_device.
  get_device(dev);
  device_unregister(dev);
  EXPECT_EQ(type_released, 0);
  put_device(dev);
  EXPECT_EQ(type_released, 1);

  // Without any release: the warning, and the record is not freed.
  device stray{};
  dev_set_name(&stray, "stray");
  ASSERT_EQ(device_register(&stray), 0);
  device_unregister(&stray);
  EXPECT_TRUE(host::printk_contains("Device 'stray' does not have a release() function"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

TEST_F(DeviceCore, UeventFileAndVariables) {
  static class_ cls = {.name = "tc"};
  ASSERT_EQ(class_register(&cls), 0);
  static const device_type t = {.name = "disk"};
  // A class device without a parent lands under devices/virtual/<class>. The "!" stays in the
  // directory name, while DEVNAME turns it into "/", giving "a/b".
  device *dev = new_device("a!b", nullptr, nullptr, MKDEV(8, 1));
  dev->class_p = &cls;
  dev->type = &t;
  ASSERT_EQ(device_add(dev), 0);
  EXPECT_EQ(dm_env::show("devices/virtual/tc/a!b/uevent"), "MAJOR=8\nMINOR=1\nDEVNAME=a/b\nDEVTYPE=disk\n");
  // An unknown action string is only logged; the store still reports all 8 bytes, just as
  // "change\n" reports 7.
  EXPECT_EQ(dm_env::store("devices/virtual/tc/a!b/uevent", "nonsense"), 8);
  EXPECT_TRUE(host::printk_contains("uevent: unknown action-string"));
  EXPECT_EQ(dm_env::store("devices/virtual/tc/a!b/uevent", "change\n"), 7);
  device_unregister(dev);
  class_unregister(&cls);
}

// ---- Buses and binding ------------------------------------------------------------

struct probe_log {
  // One "driver:device" entry per probe call, in call order; cleared per test and per table row.
  std::vector<std::string> calls;
} plog;

// Each Result value instantiates its own probe function, which logs the call and then returns
// Result unchanged.
template <int Result>
int probe_with(device *dev) {
  plog.calls.push_back(std::string(dev->driver->name) + ":" + dev_name(dev));
  return Result;
}

class Binding : public ::testing::Test {
 protected:
  dm_env env;
  bus_type bus{};
  // Each test registers a fresh bus "tb" held in the fixture, and TearDown unregisters it.
  void SetUp() override {
    released = 0;
    plog = {};
    bus.name = "tb";
    ASSERT_EQ(bus_register(&bus), 0);
  }
  void TearDown() override { bus_unregister(&bus); }
  // Returns the driver by value; the caller registers its own local copy, which must outlive the
  // registration.
  device_driver drv(const char *name, int (*probe)(device *)) {
    device_driver d{};
    d.name = name;
    d.bus = &bus;
    d.probe = probe;
    return d;
  }
};

TEST_F(Binding, ProbeResultsInDriverOrder) {
  struct row {
    int (*probe)(device *);
    bool bound;
    const char *message;  // expected log text, or null for silence
  };
  // Only 0 binds d0. -ENODEV, -ENXIO and -EPROBE_DEFER move on to d1 without a message, while
  // -EINVAL is logged with its number, -22.
  const row rows[] = {
      {probe_with<0>, true, nullptr},
      {probe_with<-ENODEV>, false, nullptr},
      {probe_with<-ENXIO>, false, nullptr},
      {probe_with<-EINVAL>, false, "d0: probe of dev failed with error -22"},
      {probe_with<-EPROBE_DEFER>, false, nullptr},
  };
  // Drivers are registered anew for every row, so d0 is always tried first and the log's first
  // entry is always "d0:dev".
  for (const row &r : rows) {
    SCOPED_TRACE(r.message ? r.message : "silent");
    host::printk_clear();
    plog = {};
    device_driver first = drv("d0", r.probe);
    device_driver second = drv("d1", probe_with<0>);
    ASSERT_EQ(driver_register(&first), 0);
    ASSERT_EQ(driver_register(&second), 0);
    device *dev = new_device("dev", nullptr, &bus);
    ASSERT_EQ(device_add(dev), 0);
    EXPECT_EQ(dev->driver, r.bound ? &first : &second) << "a failed probe goes on to the next driver";
    EXPECT_EQ(plog.calls[0], "d0:dev");
    if (r.message)
      EXPECT_TRUE(host::printk_contains(r.message));
    else
      EXPECT_FALSE(host::printk_contains("probe of"));
    EXPECT_EQ(dm_env::link("devices/dev/driver"), r.bound ? "/bus/tb/drivers/d0" : "/bus/tb/drivers/d1");
    EXPECT_EQ(dm_env::link(r.bound ? "bus/tb/drivers/d0/dev" : "bus/tb/drivers/d1/dev"), "/devices/dev");
    device_unregister(dev);
    EXPECT_FALSE(dm_env::exists("bus/tb/drivers/d1/dev")) << "unbinding removes the link";
    driver_unregister(&second);
    driver_unregister(&first);
  }
  // Each of the five rows unregisters one device, so five releases in total.
  EXPECT_EQ(released, 5);
}

TEST_F(Binding, DuplicateNameIsRefused) {
  device_driver a = drv("same", probe_with<0>), b = drv("same", probe_with<0>);
  ASSERT_EQ(driver_register(&a), 0);
  // A second driver of the same name on the same bus is refused with -EBUSY, and the first stays
  // findable by name.
  EXPECT_EQ(driver_register(&b), -EBUSY);
  EXPECT_TRUE(host::printk_contains("Error: Driver 'same' is already registered, aborting..."));
  EXPECT_EQ(driver_find("same", &bus), &a);
  driver_unregister(&a);
  EXPECT_EQ(driver_find("same", &bus), nullptr);
}

TEST_F(Binding, BindUnbindAndAutoprobeFiles) {
  EXPECT_EQ(dm_env::show("bus/tb/drivers_autoprobe"), "1\n");
  // Writing "0" switches off probing at device_add; the store reports 1 byte.
  EXPECT_EQ(dm_env::store("bus/tb/drivers_autoprobe", "0"), 1);
  device_driver a = drv("a", probe_with<0>), b = drv("b", probe_with<0>);
  ASSERT_EQ(driver_register(&a), 0);
  ASSERT_EQ(driver_register(&b), 0);
  device *dev = new_device("x", nullptr, &bus);
  ASSERT_EQ(device_add(dev), 0);
  EXPECT_EQ(dev->driver, nullptr) << "no automatic probing";

  // The name is accepted with or without a trailing newline; the result is the byte count, 2 for
  // "x\n".
  EXPECT_EQ(dm_env::store("bus/tb/drivers/b/bind", "x\n"), 2);
  EXPECT_EQ(dev->driver, &b);
  // Binding an already bound device fails with -ENODEV, as does unbinding through a driver the
  // device is not bound to.
  EXPECT_EQ(dm_env::store("bus/tb/drivers/a/bind", "x"), -ENODEV) << "already bound";
  EXPECT_EQ(dm_env::store("bus/tb/drivers/a/unbind", "x"), -ENODEV) << "bound to another driver";
  EXPECT_EQ(dm_env::store("bus/tb/drivers/b/unbind", "x"), 1);
  EXPECT_EQ(dev->driver, nullptr);
  EXPECT_FALSE(dm_env::exists("devices/x/driver"));

  // An unknown name gives -ENODEV. A known one is probed against the bus's drivers in registration
  // order, so a, registered first, wins.
  EXPECT_EQ(dm_env::store("bus/tb/drivers_probe", "nope"), -ENODEV);
  EXPECT_EQ(dm_env::store("bus/tb/drivers_probe", "x\n"), 2);
  EXPECT_EQ(dev->driver, &a) << "the first driver of the bus";

  device_unregister(dev);
  driver_unregister(&a);
  driver_unregister(&b);
}

TEST_F(Binding, NotifierEventsInOrder) {
  // Static so the capture-less callback can reach it; the test records each action value in
  // arrival order.
  static std::vector<unsigned long> events;
  events.clear();
  notifier nb{};
  nb.callback = [](notifier *, unsigned long action, void *) {
    events.push_back(action);
    return 0;
  };
  ASSERT_EQ(bus_register_notifier(&bus, &nb), 0);
  device_driver a = drv("a", probe_with<0>);
  ASSERT_EQ(driver_register(&a), 0);
  device *dev = new_device("n", nullptr, &bus);
  ASSERT_EQ(device_add(dev), 0);
  device_unregister(dev);
  EXPECT_EQ(events, (std::vector<unsigned long>{BUS_NOTIFY_ADD_DEVICE, BUS_NOTIFY_BIND_DRIVER,
                                                BUS_NOTIFY_BOUND_DRIVER, BUS_NOTIFY_DEL_DEVICE,
                                                BUS_NOTIFY_UNBIND_DRIVER, BUS_NOTIFY_UNBOUND_DRIVER,
                                                BUS_NOTIFY_REMOVED_DEVICE}));
  bus_unregister_notifier(&bus, &nb);
  driver_unregister(&a);
}

// Shutdown walks the device list from its end: a device bound later moved
// there, children follow their parents.  The bus's callback wins over the
// driver's; a device with neither is passed over.  Every device leaves the
// list and stays registered.
TEST_F(Binding, ShutdownChildrenFirstThroughBusOrDriver) {
  // Static because the shutdown callbacks are capture-less lambdas that only get the device.
  static std::vector<std::string> order;
  order.clear();
  bus_type sb{};
  sb.name = "sb";
  // Because the bus has a shutdown, it is the one called for p and c, and sbd's own callback never
  // runs.
  sb.shutdown = [](device *d) { order.push_back("bus " + std::string(dev_name(d))); };
  ASSERT_EQ(bus_register(&sb), 0);
  device_driver sbd = drv("sbd", probe_with<0>);
  sbd.bus = &sb;
  sbd.shutdown = [](device *d) { order.push_back("sb driver " + std::string(dev_name(d))); };
  device *x = new_device("x", nullptr, &bus);
  ASSERT_EQ(device_add(x), 0);
  device *p = new_device("p", nullptr, &sb);
  ASSERT_EQ(device_add(p), 0);
  device *c = new_device("c", p, &sb);
  ASSERT_EQ(device_add(c), 0);
  // No bus and no driver: it leaves the list during shutdown but no callback or message is
  // produced for it.
  device *plain = new_device("plain");
  ASSERT_EQ(device_add(plain), 0);
  ASSERT_EQ(driver_register(&sbd), 0);  // binds p and c: both move to the end
  device_driver xd = drv("xd", probe_with<0>);
  xd.shutdown = [](device *d) { order.push_back("driver " + std::string(dev_name(d))); };
  ASSERT_EQ(driver_register(&xd), 0);  // binds x: now last

  // With initcall_debug set, device_shutdown prints "<driver> <device>: shutdown" for each bound
  // device it shuts down.
  initcall_debug = true;
  device_shutdown();
  initcall_debug = false;
  EXPECT_EQ(order, (std::vector<std::string>{"driver x", "bus c", "bus p"}));
  EXPECT_TRUE(list_empty(&devices_kset->list));
  EXPECT_TRUE(host::printk_contains("xd x: shutdown\n"));
  EXPECT_TRUE(host::printk_contains("sbd c: shutdown\n"));
  EXPECT_FALSE(host::printk_contains("plain: shutdown"));
  EXPECT_TRUE(device_is_registered(c));

  // The list is empty after shutdown, yet the devices are still registered, so each still needs
  // device_unregister; the child c goes before its parent p.
  for (device *d : {c, p, x, plain}) device_unregister(d);
  EXPECT_EQ(released, 4);
  driver_unregister(&xd);
  driver_unregister(&sbd);
  bus_unregister(&sb);
}

TEST(DeferredProbe, RetriedAfterALaterBindAndAtTheLateInitcall) {
  // One CPU with a workqueue harness; in_task runs the body in task context so that
  // deferred_probe_initcall can trigger the retries and wait for them.
  host::machine m(1);
  test::wq_harness w(m);
  dm_env env;
  static bus_type bus = {.name = "db"};
  static int ready;
  static int tries;
  ready = 0;
  tries = 0;
  // Defers until ready is set; tries counts every probe attempt.
  static device_driver waiter = {.name = "waiter", .bus = &bus, .probe = [](device *) {
    tries++;
    return ready ? 0 : -EPROBE_DEFER;
  }};
  EXPECT_TRUE(w.h.in_task([&] {
    ASSERT_EQ(bus_register(&bus), 0);
    ASSERT_EQ(driver_register(&waiter), 0);
    device *dev = new_device("late", nullptr, &bus);
    ASSERT_EQ(device_add(dev), 0);
    // The first attempt, at device_add, defers: one try and no driver.
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(dev->driver, nullptr);
    ready = 1;
    deferred_probe_initcall();  // enables retries, triggers, waits
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(dev->driver, &waiter);
    device_unregister(dev);
    driver_unregister(&waiter);
    bus_unregister(&bus);
  }));
}

// ---- Classes -----------------------------------------------------------------------

class Classes : public ::testing::Test {
 protected:
  dm_env env;
};

TEST_F(Classes, ClassDevicesGlueDirectoriesAndLinks) {
  class_ *cls = class_create(nullptr, "tty9");
  ASSERT_FALSE(IS_ERR(cls));
  EXPECT_TRUE(dm_env::exists("class/tty9"));
  // Without a parent the device sits under devices/virtual/tty9; "tt%d" with 1 gives tt1.
  device *a = device_create(cls, nullptr, MKDEV(4, 1), nullptr, "tt%d", 1);
  device *b = device_create(cls, nullptr, MKDEV(4, 2), nullptr, "tt%d", 2);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_EQ(dm_env::link("class/tty9/tt1"), "/devices/virtual/tty9/tt1");
  EXPECT_EQ(dm_env::link("devices/virtual/tty9/tt2/subsystem"), "/class/tty9");
  EXPECT_EQ(dm_env::link("dev/char/4:2"), "/devices/virtual/tty9/tt2") << "the class default";
  EXPECT_EQ(dm_env::show("devices/virtual/tty9/tt1/dev"), "4:1\n");

  // A class device under a plain parent gets a glue directory there, and
  // the "device" link.
  device *top = new_device("top");
  ASSERT_EQ(device_add(top), 0);
  // The parent top is not in the class, so a tty9 glue directory is made under devices/top to hold
  // tt3.
  device *c = device_create(cls, top, MKDEV(4, 3), nullptr, "tt3");
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_EQ(dm_env::link("devices/top/tty9/tt3/device"), "/devices/top");

  // device_destroy finds the class device by its number and removes it.
  device_destroy(cls, MKDEV(4, 1));
  EXPECT_FALSE(dm_env::exists("class/tty9/tt1"));
  EXPECT_TRUE(dm_env::exists("devices/virtual/tty9")) << "the glue directory stays for tt2";
  device_destroy(cls, MKDEV(4, 2));
  EXPECT_FALSE(dm_env::exists("devices/virtual/tty9")) << "removed with its last device";
  device_destroy(cls, MKDEV(4, 3));
  EXPECT_FALSE(dm_env::exists("devices/top/tty9"));
  device_unregister(top);
  class_destroy(cls);
  EXPECT_FALSE(dm_env::exists("class/tty9"));
  // Both an error pointer and null are passed over without effect.
  class_destroy(ERR_PTR<class_>(-ENOMEM));
  class_destroy(nullptr);
  // A null class yields ERR_PTR(-ENODEV) rather than null.
  EXPECT_EQ(device_create(nullptr, nullptr, 0, nullptr, "x"), ERR_PTR<device>(-ENODEV));
}

TEST_F(Classes, InterfacesSeeEveryMemberAndUnregisteredClassesWarn) {
  class_ *cls = class_create(nullptr, "ic");
  ASSERT_FALSE(IS_ERR(cls));
  device *d[3];
  // devt 0, so these members get no dev files.
  for (int i = 0; i < 3; i++) d[i] = device_create(cls, nullptr, 0, nullptr, "m%d", i);
  static int adds, removes;
  adds = removes = 0;
  class_interface intf{};
  intf.class_p = cls;
  intf.add_dev = [](device *, class_interface *) {
    adds++;
    return 0;
  };
  intf.remove_dev = [](device *, class_interface *) { removes++; };
  // Registering the interface calls add_dev once for each of the three existing members.
  ASSERT_EQ(class_interface_register(&intf), 0);
  EXPECT_EQ(adds, 3);
  // Removing a member calls remove_dev once; unregistering the interface then calls it for the
  // remaining two, bringing the total to 3.
  device_unregister(d[0]);
  EXPECT_EQ(removes, 1);
  class_interface_unregister(&intf);
  EXPECT_EQ(removes, 3);
  device_unregister(d[1]);
  device_unregister(d[2]);
  class_destroy(cls);

  // Never registered: class_find_device returns null without calling the match, prints the message
  // and warns exactly once.
  class_ early = {.name = "early"};
  EXPECT_EQ(class_find_device(&early, nullptr, nullptr, [](device *, const void *) { return 1; }), nullptr);
  EXPECT_TRUE(host::printk_contains("class_find_device called for class 'early' before it was initialized"));
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

}  // namespace
}  // namespace varnu
