// The terminal core over a loopback driver: driver allocation, registration
// with its devices in the class "tty" and /proc/tty/drivers, line names;
// open, reopen and close counts with the final release on a work item and
// the settings saved for the next open; exclusive mode; /dev/tty with and
// without a controlling terminal; and the port helpers: blocking opens and
// carrier, CLOCAL, hang-up speed, HUPCL at the last close, closing wait,
// drain delay and hangup of a blocked opener.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/tty/tty_env.h"
#include "drivers/base/dm_fixture.h"
#include "../fs/proc/proc_tty.h"
#include "../../../drivers/tty/tty_internal.h"

#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/fcntl.h>
#include <varnu/proc_fs.h>


namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::tty_env;

struct open_file {
  inode ino{};
  file f{};
  open_file(varnu::dev_t dev, fmode_t mode, unsigned flags = 0) {
    ino.i_rdev = dev;
    f.f_mode = mode;
    f.f_flags = flags;
  }
};

TEST(TtyDriver, AllocationRegistrationNamesAndDevices) {
  tty_env e;
  test::dm_env dm;
  chrdev_init();
  ASSERT_EQ(tty_class_init(), 0);

  EXPECT_EQ(PTR_ERR(tty_alloc_driver(0, 0)), -EINVAL);
  EXPECT_EQ(PTR_ERR(tty_alloc_driver(2, TTY_DRIVER_UNNUMBERED_NODE)), -EINVAL);

  tty_driver *d = tty_alloc_driver(3, 0);
  ASSERT_FALSE(IS_ERR(d));
  d->driver_name = "serial";
  d->name = "ttyS";
  d->major = 4;
  d->minor_start = 64;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->subtype = SERIAL_TYPE_NORMAL;
  tty_set_operations(d, &e.ops);
  ASSERT_EQ(tty_register_driver(d), 0);
  EXPECT_TRUE(d->flags & TTY_DRIVER_INSTALLED);
  for (const char *n : {"class/tty/ttyS0", "class/tty/ttyS1", "class/tty/ttyS2"}) EXPECT_TRUE(test::dm_env::exists(n)) << n;
  EXPECT_EQ(test::dm_env::show("devices/virtual/tty/ttyS2/dev"), "4:66\n");
  char name[TTY_NAME_LEN];
  EXPECT_EQ(tty_line_name(d, 2, name), 5);
  EXPECT_STREQ(name, "ttyS2");
  host::printk_clear();
  EXPECT_EQ(PTR_ERR(tty_register_device(d, 3, nullptr)), -EINVAL);
  EXPECT_TRUE(host::printk_contains("tty_register_device_attr: Attempt to register invalid tty line number (3)"));
  // The same range cannot be had twice.
  tty_driver *again = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV);
  again->name = "ttyX";
  again->major = 4;
  again->minor_start = 65;
  tty_set_operations(again, &e.ops);
  EXPECT_EQ(tty_register_driver(again), -EBUSY);
  tty_driver_kref_put(again);

  // A pty slave driver names its lines with a letter and a hex digit.
  tty_driver *pts = tty_alloc_driver(0x20, TTY_DRIVER_DYNAMIC_DEV);
  pts->driver_name = "pty_slave";
  pts->name = "ttyp";
  pts->major = 3;
  pts->type = TTY_DRIVER_TYPE_PTY;
  pts->subtype = PTY_TYPE_SLAVE;
  tty_set_operations(pts, &e.ops);
  ASSERT_EQ(tty_register_driver(pts), 0);
  EXPECT_FALSE(test::dm_env::exists("class/tty/ttyp0")) << "dynamic devices come one by one";
  EXPECT_FALSE(IS_ERR(tty_register_device(pts, 0x13, nullptr)));
  EXPECT_TRUE(test::dm_env::exists("class/tty/ttyq3"));
  tty_driver *ptmx = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE | TTY_DRIVER_DYNAMIC_DEV);
  ptmx->name = "ptmx";
  EXPECT_EQ(tty_line_name(ptmx, 0, name), 4);
  EXPECT_STREQ(name, "ptmx");
  tty_driver_kref_put(ptmx);

  // /proc/tty/drivers lists the drivers newest first after the system lines.
  std::string drivers = tty_env::seq_text(proc_tty_drivers_operations);
  size_t pty = drivers.find("pty_slave            /dev/ttyp       3 0-31 pty:slave\n");
  size_t ser = drivers.find("serial               /dev/ttyS       4 64-66 serial\n");
  EXPECT_NE(pty, std::string::npos) << drivers;
  EXPECT_NE(ser, std::string::npos) << drivers;
  EXPECT_LT(pty, ser);

  // /dev/tty and /dev/ptmx are open to everyone; other nodes keep the default.
  for (auto [devt, want] : {std::pair{MKDEV(5, 0), 0666}, std::pair{MKDEV(5, 2), 0666}, std::pair{MKDEV(5, 1), 0}}) {
    device node{};
    node.devt = devt;
    umode_t mode = 0;
    EXPECT_EQ(tty_class->devnode(&node, &mode), nullptr);
    EXPECT_EQ(mode, want) << devt;
  }

  tty_unregister_device(pts, 0x13);
  EXPECT_FALSE(test::dm_env::exists("class/tty/ttyq3"));
  tty_unregister_driver(pts);
  tty_driver_kref_put(pts);
  tty_unregister_driver(d);
  tty_driver_kref_put(d);
  EXPECT_FALSE(test::dm_env::exists("class/tty/ttyS0"));
  EXPECT_TRUE(list_empty(&tty_drivers));
  class_destroy(tty_class);
  tty_class = nullptr;
  chrdev_reset_for_test();
}

// /dev/console's "active": the enabled consoles with a terminal device,
// the last collected first; the virtual terminals' line 0 by the console's
// own name.
TEST(TtyDriver, ConsoleActiveNamesTheEnabledConsoles) {
  tty_env e;
  static tty_driver *serial, *vt;
  serial = tty_alloc_driver(4, TTY_DRIVER_DYNAMIC_DEV);
  serial->name = "ttyS";
  serial->major = 4;
  serial->minor_start = 64;
  vt = tty_alloc_driver(63, TTY_DRIVER_DYNAMIC_DEV);
  vt->name = "tty";
  vt->major = 4;
  vt->minor_start = 1;
  auto quiet = [](console *, const char *, unsigned) {};
  auto ser_dev = [](console *c, int *index) {
    *index = c->index;
    return serial;
  };
  auto vt_dev = [](console *c, int *index) {
    *index = c->index;
    return vt;
  };
  console vtc = {"tty", quiet, nullptr, vt_dev, nullptr, nullptr, nullptr, CON_ENABLED, 0, 0, nullptr, nullptr};
  console off = {"ttyX", quiet, nullptr, ser_dev, nullptr, nullptr, nullptr, 0, 1, 0, nullptr, &vtc};
  console ser = {"ttyS", quiet, nullptr, ser_dev, nullptr, nullptr, nullptr, CON_ENABLED, 0, 0, nullptr, &off};
  console *saved = console_drivers;
  char buf[4096];
  console_drivers = &ser;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(show_cons_active(nullptr, nullptr, buf))), "tty0 ttyS0\n");
  off.next = nullptr;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(show_cons_active(nullptr, nullptr, buf))), "ttyS0\n");
  console_drivers = nullptr;
  EXPECT_EQ(show_cons_active(nullptr, nullptr, buf), 0);
  console_drivers = saved;
  tty_driver_kref_put(serial);
  tty_driver_kref_put(vt);
}

// The loopback driver registered, its lines opened through tty_open.
struct TtyOpen : ::testing::Test {
  tty_env e;
  TtyOpen() {
    chrdev_init();
    EXPECT_EQ(tty_register_driver(e.driver), 0);
  }
  ~TtyOpen() override {
    tty_unregister_driver(e.driver);
    chrdev_reset_for_test();
  }
  int open(open_file &o, bool leader = false, bool privileged = true) {
    int r = 1;
    EXPECT_TRUE(e.as_process([&] { r = tty_open(&o.ino, &o.f); }, leader, privileged));
    return r;
  }
  void close(open_file &o) {
    EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_release(&o.ino, &o.f), 0); }));
    e.w.h.run_for(10 * MS);
  }
};

TEST_F(TtyOpen, CountsSavedSettingsAndTheFinalRelease) {
  open_file a(MKDEV(200, 1), FMODE_READ | FMODE_WRITE), b(MKDEV(200, 1), FMODE_READ);
  ASSERT_EQ(open(a), 0);
  tty_struct *tty = file_tty(&a.f);
  EXPECT_EQ(tty->count, 1);
  EXPECT_STREQ(tty->name, "ttyL1");
  EXPECT_EQ(tty->termios_.c_ospeed, 9600u);
  EXPECT_EQ(tty->port, &e.ports[1]);
  EXPECT_EQ(e.ports[1].itty, tty);
  EXPECT_EQ(e.pc.activates, 1);
  EXPECT_EQ(e.pc.dtr_rts, std::vector<int>{1});
  ASSERT_EQ(open(b), 0);
  EXPECT_EQ(file_tty(&b.f), tty) << "one terminal for both files";
  EXPECT_EQ(tty->count, 2);
  EXPECT_EQ(e.ports[1].count, 2);
  EXPECT_EQ(e.drv.opens, 2);
  EXPECT_EQ(e.pc.activates, 1);

  tty->termios_.c_lflag = 0x1234;
  tty->termios_.c_line = 3;
  close(a);
  EXPECT_EQ(tty->count, 1);
  EXPECT_EQ(e.pc.shutdowns, 0);
  EXPECT_EQ(e.drv.shutdowns, 0);
  close(b);
  EXPECT_EQ(e.pc.shutdowns, 1) << "the last close stops the hardware";
  EXPECT_EQ(e.pc.dtr_rts, (std::vector<int>{1, 1, 0})) << "each blocking open raises; HUPCL drops";
  EXPECT_EQ(e.drv.shutdowns, 1);
  EXPECT_EQ(e.drv.cleanups, 1) << "freed by the work item";
  EXPECT_EQ(e.driver->ttys[1], nullptr);
  EXPECT_EQ(e.ports[1].itty, nullptr);
  EXPECT_EQ(e.calls[N_TTY].closes, 1);

  open_file c(MKDEV(200, 1), FMODE_READ);
  ASSERT_EQ(open(c), 0);
  EXPECT_EQ(file_tty(&c.f)->termios_.c_lflag, 0x1234u) << "the settings of the last close";
  EXPECT_EQ(file_tty(&c.f)->termios_.c_line, N_TTY) << "with the driver's discipline";
  close(c);
  EXPECT_EQ(e.drv.cleanups, 2);

  // No driver for the number; a driver open that fails releases again.
  open_file none(MKDEV(201, 0), FMODE_READ);
  EXPECT_EQ(open(none), -ENODEV);
  e.drv.open_result = -EIO;
  open_file bad(MKDEV(200, 2), FMODE_READ);
  EXPECT_EQ(open(bad), -EIO);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(e.driver->ttys[2], nullptr);
  EXPECT_EQ(e.drv.cleanups, 3);

  // A line without a port is refused rather than left to crash later.
  e.drv.open_result = 0;
  e.driver->ports[3] = nullptr;
  host::printk_clear();
  open_file portless(MKDEV(200, 3), FMODE_READ);
  EXPECT_EQ(open(portless), -EINVAL);
  e.w.h.run_for(10 * MS);
  EXPECT_TRUE(host::printk_contains("tty_init_dev: ttyL driver does not set tty->port."));
  EXPECT_EQ(e.driver->ttys[3], nullptr);
  EXPECT_EQ(e.drv.cleanups, 4);
}

// An open that finds the terminal while its last close releases it gets
// -EAGAIN inside and builds a fresh one.
TEST_F(TtyOpen, AnOpenRacingTheFinalReleaseGetsAFreshTerminal) {
  open_file a(MKDEV(200, 0), FMODE_READ), b(MKDEV(200, 0), FMODE_READ);
  ASSERT_EQ(open(a), 0);
  tty_struct *old = file_tty(&a.f);
  bool hold = true, holding = false;
  // tty_mutex held: the opener queues on it first, then the release
  // drops the count to 0 and queues behind it.
  e.w.h.spawn("mutex", [&] {
    mutex_lock(&tty_mutex);
    holding = true;
    while (hold) schedule_timeout_uninterruptible(1);
    mutex_unlock(&tty_mutex);
  });
  ASSERT_TRUE(e.w.run_until([&] { return holding; }));
  int opened = 1;
  bool released = false;
  auto in_process = [&](std::function<void()> fn) {
    return [&, fn] {
      current->signal = &e.sig;
      current->sighand = &e.sh;
      current->group_leader = current;
      fn();
      current->signal = nullptr;
      current->sighand = nullptr;
    };
  };
  e.w.h.spawn("opener", in_process([&] { opened = tty_open(&b.ino, &b.f); }));
  e.w.h.run_for(5 * MS);
  e.w.h.spawn("closer", in_process([&] {
    EXPECT_EQ(tty_release(&a.ino, &a.f), 0);
    released = true;
  }));
  e.w.h.run_for(5 * MS);
  EXPECT_EQ(old->count, 0) << "the release waits for tty_mutex";
  EXPECT_EQ(opened, 1);
  hold = false;
  ASSERT_TRUE(e.w.run_until([&] { return opened != 1 && released; }));
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(e.drv.cleanups, 1) << "the old terminal went";
  tty_struct *fresh = file_tty(&b.f);
  EXPECT_EQ(fresh->count, 1);
  EXPECT_EQ(e.driver->ttys[0], fresh);
  EXPECT_EQ(e.calls[N_TTY].opens, 2);
  close(b);
  EXPECT_EQ(e.drv.cleanups, 2);
}

TEST_F(TtyOpen, ExclusiveModeAndTheControllingTerminal) {
  open_file dev_tty(MKDEV(5, 0), FMODE_READ | FMODE_WRITE);
  EXPECT_EQ(open(dev_tty, true), -ENXIO) << "no controlling terminal";

  open_file wo(MKDEV(200, 0), FMODE_WRITE);
  ASSERT_EQ(open(wo, true), 0);
  EXPECT_EQ(e.sig.tty, nullptr) << "opened write-only";
  open_file noctty(MKDEV(200, 0), FMODE_READ, O_NOCTTY);
  ASSERT_EQ(open(noctty, true), 0);
  EXPECT_EQ(e.sig.tty, nullptr);
  open_file notleader(MKDEV(200, 0), FMODE_READ);
  ASSERT_EQ(open(notleader, false), 0);
  EXPECT_EQ(e.sig.tty, nullptr);
  open_file rw(MKDEV(200, 0), FMODE_READ | FMODE_WRITE);
  ASSERT_EQ(open(rw, true), 0);
  tty_struct *tty = file_tty(&rw.f);
  EXPECT_EQ(e.sig.tty, tty) << "a session leader's read-write open";
  EXPECT_EQ(tty->count, 4);

  ASSERT_EQ(open(dev_tty, true), 0);
  EXPECT_EQ(file_tty(&dev_tty.f), tty);
  EXPECT_EQ(tty->count, 5);

  set_bit(TTY_EXCLUSIVE, &tty->flags);
  open_file x(MKDEV(200, 0), FMODE_READ);
  EXPECT_EQ(open(x, false, false), -EBUSY);
  EXPECT_EQ(tty->count, 5);
  ASSERT_EQ(open(x, false, true), 0) << "the administrator may";
  EXPECT_EQ(tty->count, 6);
  clear_bit(TTY_EXCLUSIVE, &tty->flags);

  // The process gives up its terminal (as its exit would).
  tty_kref_put(e.sig.tty);
  e.sig.tty = nullptr;
  for (open_file *o : {&wo, &noctty, &notleader, &rw, &dev_tty, &x}) close(*o);
  EXPECT_EQ(e.drv.cleanups, 1);
}

// Port helpers over a terminal built without the driver's open.
struct TtyPort : ::testing::Test {
  tty_env e;
  tty_struct *tty = nullptr;
  tty_port *port = &e.ports[0];
  TtyPort() { tty = e.init_dev(0); }
  ~TtyPort() override {
    tty_port_tty_set(port, nullptr);
    e.release(tty);
  }
  // Starts a blocking open in a task; its result lands in *result.
  void start_open(file *f, int *result) {
    *result = 1;
    e.w.h.spawn("opener", [=, this] {
      tty_lock(tty);
      *result = tty_port_open(port, tty, f);
      tty_unlock(tty);
    });
  }
};

TEST_F(TtyPort, BlockingOpensCarrierClocalAndHangup) {
  file f{};
  e.pc.carrier = 0;
  int result;
  start_open(&f, &result);
  e.w.h.run_for(50 * MS);
  EXPECT_EQ(result, 1) << "waits for the carrier";
  EXPECT_EQ(port->blocked_open, 1);
  EXPECT_EQ(port->count, 0);
  e.pc.carrier = 1;
  wake_up_interruptible(&port->open_wait);
  ASSERT_TRUE(e.w.run_until([&] { return result != 1; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(port->count, 1);
  EXPECT_EQ(port->blocked_open, 0);
  EXPECT_TRUE(tty_port_active(port));

  // CLOCAL: no wait for the carrier.
  e.pc.carrier = 0;
  tty->termios_.c_cflag |= CLOCAL;
  start_open(&f, &result);
  ASSERT_TRUE(e.w.run_until([&] { return result != 1; }, 50));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(port->count, 2);
  tty->termios_.c_cflag &= ~CLOCAL;

  // Hangup ends a blocked open: restart, or -EAGAIN with hang-up notify.
  for (unsigned long notify : {0ul, ASYNC_HUP_NOTIFY}) {
    port->flags = notify;
    tty_port_set_initialized(port, true);
    clear_bit(TTY_IO_ERROR, &tty->flags);  // as a first open would
    start_open(&f, &result);
    e.w.h.run_for(50 * MS);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(e.w.in_task([&] { tty_port_hangup(port); }));
    ASSERT_TRUE(e.w.run_until([&] { return result != 1; }));
    EXPECT_EQ(result, notify ? -EAGAIN : -ERESTARTSYS);
    EXPECT_EQ(port->blocked_open, 0);
    EXPECT_FALSE(tty_port_active(port));
    EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));
  }
  // A non-blocking open at the hang-up speed leaves DTR and RTS alone.
  e.pc.dtr_rts.clear();
  tty->termios_.c_cflag &= ~CBAUD;
  file nb{};
  nb.f_flags = O_NONBLOCK;
  start_open(&nb, &result);
  ASSERT_TRUE(e.w.run_until([&] { return result != 1; }));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(e.pc.dtr_rts.empty());
  EXPECT_TRUE(tty_port_active(port));
  tty->termios_.c_cflag |= 0xd;
  EXPECT_TRUE(e.w.in_task([&] { tty_port_hangup(port); }));
}

TEST_F(TtyPort, OnlyTheLastCloseShutsDownAndItsDrainTime) {
  e.ops.wait_until_sent = [](tty_struct *, int) { tty_env::self->drv.flushes += 100; };
  file nb{};
  nb.f_flags = O_NONBLOCK;
  tty->count = 1;
  for (int i = 0; i < 2; i++) EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_port_open(port, tty, &nb), 0); }));
  EXPECT_EQ(port->count, 2);
  EXPECT_EQ(e.pc.activates, 1);
  tty->count = 2;
  EXPECT_TRUE(e.w.in_task([&] { tty_port_close(port, tty, &nb); }));
  EXPECT_EQ(e.pc.shutdowns, 0);
  EXPECT_EQ(port->count, 1);
  tty->count = 1;
  e.pc.dtr_rts.clear();
  port->closing_wait = ASYNC_CLOSING_WAIT_NONE;
  EXPECT_TRUE(e.w.in_task([&] { tty_port_close(port, tty, &nb); }));
  EXPECT_EQ(e.pc.shutdowns, 1);
  EXPECT_EQ(e.pc.dtr_rts, std::vector<int>{0});
  EXPECT_EQ(e.drv.flushes, 0) << "closing wait 65535: no wait for output";
  EXPECT_FALSE(tty_port_initialized(port));
  EXPECT_TRUE(test_bit(TTY_IO_ERROR, &tty->flags));

  // Drain delay 16: 16 ticks at 9600 raised to 100; 2000 at 1200.
  struct drain_case {
    u32 cbaud;
    u64 ms;
  };
  for (drain_case c : {drain_case{0xd, 100}, drain_case{0x9, 2000}}) {
    port->drain_delay = 16;
    port->closing_wait = 30000;
    tty->termios_.c_cflag = (tty->termios_.c_cflag & ~CBAUD) | c.cbaud;
    EXPECT_TRUE(e.w.in_task([&] { EXPECT_EQ(tty_port_open(port, tty, &nb), 0); }));
    u64 start = host::now();
    int flushes = e.drv.flushes;
    EXPECT_TRUE(e.w.in_task([&] { tty_port_close(port, tty, &nb); }, 5000));
    EXPECT_EQ(e.drv.flushes, flushes + 100) << "waited for output";
    u64 took = (host::now() - start) / MS;
    EXPECT_GE(took, c.ms);
    EXPECT_LT(took, c.ms + 20);
  }
  // A close count that disagrees with the terminal's is repaired.
  host::printk_clear();
  port->count = 3;
  EXPECT_TRUE(e.w.in_task([&] { tty_port_close(port, tty, &nb); }, 5000));
  EXPECT_TRUE(host::printk_contains("ttyL ttyL0: tty_port_close_start: tty->count = 1 port count = 3"));
  EXPECT_EQ(port->count, 0);
  tty->count = 0;
}

}  // namespace
