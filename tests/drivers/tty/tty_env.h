// Test scaffolding for the terminal core: the scheduler with workqueues,
// a recording line discipline registered as N_TTY (and spare numbers), a
// loopback terminal driver whose lines each have a port with recording
// port operations, and a process context (signal records, session
// leadership, credentials) for the tasks that open terminals.  Header-only
// test code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"
#include "host/signal_undefs.h"
#include "host/stat_undefs.h"
#include "host/fcntl_undefs.h"

// The file-system records before the scheduler's (whose per-CPU "kstat"
// would hide the record of that name).
#include <varnu/file.h>
#include <varnu/fs.h>

#include "kernel/wq_harness.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>

namespace varnu::test {

// What the recording discipline saw, per class.
struct ldisc_calls {
  int opens = 0, closes = 0, hangups = 0, flushes = 0;
  int open_result = 0;
  std::string received;  // characters handed in by the flip buffer
  std::vector<int> flag_bytes;
  int take = -1;          // receive_buf2 takes at most this many (-1: all)
  int receive_calls = 0;
};

class tty_env {
 public:
  static inline tty_env *self = nullptr;
  host::machine m;
  wq_harness w;
  ldisc_calls calls[NR_LDISCS];
  line_discipline_ops ldops[NR_LDISCS]{};

  // The loopback driver's record of calls.
  struct driver_calls {
    int opens = 0, closes = 0, shutdowns = 0, cleanups = 0, set_ldiscs = 0, flushes = 0;
    int open_result = 0;
    std::string written;
  } drv;
  // The port operations' record.
  struct port_calls {
    int activates = 0, shutdowns = 0, carrier = 1;
    std::vector<int> dtr_rts;  // 1 raise, 0 drop, in order
  } pc;

  static constexpr int LINES = 4;
  tty_driver *driver = nullptr;
  tty_port ports[LINES];
  tty_driver_ops ops{};
  tty_port_operations port_ops{};

  // The process the opening tasks belong to.
  signal_state sig{};
  sighand_table sh{};
  cred user{};  // no capabilities

  explicit tty_env(u32 seed = 1, unsigned long driver_flags = TTY_DRIVER_DYNAMIC_DEV)
      : m(seed), w(m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}}) {
    self = this;
    spin_lock_init(&sh.siglock);
    user = init_cred;
    user.cap_effective = {};
    for (int i = 0; i < NR_LDISCS; i++) {
      line_discipline_ops &o = ldops[i];
      o.magic = TTY_LDISC_MAGIC;
      o.name = i == N_TTY ? "n_tty" : "test";
      o.open = [](tty_struct *tty) {
        ldisc_calls &c = self->calls[tty->ldisc->ops->num];
        c.opens++;
        if (!c.open_result) tty->receive_room = 4096;
        return c.open_result;
      };
      o.close = [](tty_struct *tty) { self->calls[tty->ldisc->ops->num].closes++; };
      o.flush_buffer = [](tty_struct *tty) { self->calls[tty->ldisc->ops->num].flushes++; };
      o.hangup = [](tty_struct *tty) {
        self->calls[tty->ldisc->ops->num].hangups++;
        return 0;
      };
      o.write = [](tty_struct *tty, file *, const unsigned char *buf, size_t nr) -> ssize_t {
        return tty->ops->write(tty, buf, static_cast<int>(nr));
      };
      o.receive_buf2 = [](tty_struct *tty, const unsigned char *cp, char *fp, int count) {
        ldisc_calls &c = self->calls[tty->ldisc->ops->num];
        c.receive_calls++;
        if (c.take >= 0 && count > c.take) count = c.take;
        c.received.append(reinterpret_cast<const char *>(cp), static_cast<size_t>(count));
        for (int k = 0; k < count; k++) c.flag_bytes.push_back(fp ? fp[k] : -1);
        return count;
      };
    }
    EXPECT_EQ(tty_register_ldisc(N_TTY, &ldops[N_TTY]), 0);

    ops.open = [](tty_struct *tty, file *f) {
      self->drv.opens++;
      if (self->drv.open_result) return self->drv.open_result;
      return tty_port_open(tty->port, tty, f);
    };
    ops.close = [](tty_struct *tty, file *f) {
      self->drv.closes++;
      tty_port_close(tty->port, tty, f);
    };
    ops.shutdown = [](tty_struct *) { self->drv.shutdowns++; };
    ops.cleanup = [](tty_struct *) { self->drv.cleanups++; };
    ops.write = [](tty_struct *, const unsigned char *buf, int count) {
      self->drv.written.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(count));
      return count;
    };
    ops.set_ldisc = [](tty_struct *) { self->drv.set_ldiscs++; };
    ops.flush_buffer = [](tty_struct *) { self->drv.flushes++; };
    port_ops.carrier_raised = [](tty_port *) { return self->pc.carrier; };
    port_ops.dtr_rts = [](tty_port *, int raise) { self->pc.dtr_rts.push_back(raise); };
    port_ops.shutdown = [](tty_port *) { self->pc.shutdowns++; };
    port_ops.activate = [](tty_port *, tty_struct *) {
      self->pc.activates++;
      return 0;
    };

    driver = tty_alloc_driver(LINES, driver_flags);
    EXPECT_FALSE(IS_ERR(driver));
    driver->driver_name = "loop";
    driver->name = "ttyL";
    driver->major = 200;
    driver->minor_start = 0;
    driver->type = TTY_DRIVER_TYPE_SERIAL;
    driver->subtype = SERIAL_TYPE_NORMAL;
    driver->init_termios.c_iflag = 0x500;
    driver->init_termios.c_oflag = OPOST | ONLCR;
    driver->init_termios.c_cflag = 0xd | CS8 | CREAD | HUPCL;  // 9600
    driver->init_termios.c_lflag = 0xb3b;
    tty_set_operations(driver, &ops);
    for (int i = 0; i < LINES; i++) {
      tty_port_init(&ports[i]);
      ports[i].ops = &port_ops;
      tty_port_link_device(&ports[i], driver, static_cast<unsigned>(i));
    }
  }

  ~tty_env() {
    EXPECT_TRUE(w.in_task([this] {
      for (auto &p : ports) tty_port_destroy(&p);
    }));
    w.h.run_for(10 * MS);
    if (driver) {
      for (unsigned i = 0; i < driver->num; i++) {
        if (driver->termios_saved) {
          kfree(driver->termios_saved[i]);
          driver->termios_saved[i] = nullptr;
        }
      }
      tty_driver_kref_put(driver);
    }
    for (int i = 0; i < NR_LDISCS; i++) tty_unregister_ldisc(i);
    self = nullptr;
  }

  // Runs fn as a task of the test process (signal records, session
  // leadership as asked, root or the unprivileged credentials).
  bool as_process(std::function<void()> fn, bool leader = false, bool privileged = true, u64 ms = 20000) {
    return w.in_task(
        [this, fn, leader, privileged] {
          task_struct *t = current;
          t->signal = &sig;
          t->sighand = &sh;
          t->group_leader = t;
          t->session_leader = leader;
          const cred *saved = t->cred;
          if (!privileged) t->cred = &user;
          fn();
          t->cred = saved;
          t->signal = nullptr;
          t->sighand = nullptr;
        },
        ms);
  }

  // Builds line idx's terminal as a first open does (left unlocked).
  tty_struct *init_dev(int idx) {
    tty_struct *tty = nullptr;
    EXPECT_TRUE(w.in_task([&] {
      mutex_lock(&tty_mutex);
      tty = tty_init_dev(driver, idx);
      mutex_unlock(&tty_mutex);
      if (!IS_ERR(tty)) tty_unlock(tty);
    }));
    return tty;
  }
  // Releases a terminal built by init_dev as the last close does.
  void release(tty_struct *tty) {
    EXPECT_TRUE(w.in_task([&] {
      tty_ldisc_release(tty);
      mutex_lock(&tty_mutex);
      release_tty(tty, tty->index);
      mutex_unlock(&tty_mutex);
    }));
    w.h.run_for(10 * MS);
  }

  // The text of a sequence file's operations walked from the start.
  static std::string seq_text(const file_operations &fops) {
    file f{};
    EXPECT_EQ(fops.open(nullptr, &f), 0);
    seq_file *sf = static_cast<seq_file *>(f.private_data);
    char buf[4096] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    loff_t pos = 0;
    void *v = sf->op->start(&m, &pos);
    while (v) {
      sf->op->show(&m, v);
      v = sf->op->next(&m, v, &pos);
    }
    sf->op->stop(&m, v);
    fops.release(nullptr, &f);
    return std::string(buf, m.count);
  }
};

}  // namespace varnu::test
