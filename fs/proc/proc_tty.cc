// The terminal files under /proc/tty: the directories, the list of
// terminal drivers with their device-number ranges, and the per-driver
// files in tty/driver.
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/tty.h>

#include "internal.h"
#include "proc_tty.h"

namespace varnu {

// Directory tty/driver that holds one file per registered driver; proc_tty_init sets it and the
// register and unregister calls use it as the parent, so they only work after proc_tty_init has
// run.
proc_dir_entry *proc_tty_driver;

namespace {

struct system_line {
  const char *path, *name;
  int major, minor;
  const char *type;
};
// Fixed lines printed ahead of the driver list; each type string ends in its own newline, so
// show_tty_system_lines prints nothing after it.
constexpr system_line system_lines[] = {
    {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
    {"/dev/console", "console", 5, 1, "system:console\n"},
    {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
    {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
};

// One line per major number the range touches.
void show_tty_span(seq_file *m, const tty_range &r, dev_t from, unsigned num) {
  // A driver with no driver_name shows as "unknown" in the first column.
  seq_printf(m, "%-20s ", r.driver_name ? r.driver_name : "unknown");
  seq_printf(m, "/dev/%-8s ", r.name);
  // This checks the whole driver's count, not the span's: a driver at minor 64 with num 4 prints
  // "64-67", while a one-number driver prints a single minor.
  if (r.num > 1)
    seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
  else
    seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
  // The second word depends on both type and subtype; a system driver with an unlisted subtype
  // prints a bare "system".
  switch (r.type) {
    case TTY_DRIVER_TYPE_SYSTEM:
      seq_puts(m, "system");
      if (r.subtype == SYSTEM_TYPE_TTY)
        seq_puts(m, ":/dev/tty");
      else if (r.subtype == SYSTEM_TYPE_SYSCONS)
        seq_puts(m, ":console");
      else if (r.subtype == SYSTEM_TYPE_CONSOLE)
        seq_puts(m, ":vtmaster");
      break;
    case TTY_DRIVER_TYPE_CONSOLE: seq_puts(m, "console"); break;
    case TTY_DRIVER_TYPE_SERIAL: seq_puts(m, "serial"); break;
    case TTY_DRIVER_TYPE_PTY:
      if (r.subtype == PTY_TYPE_MASTER)
        seq_puts(m, "pty:master");
      else if (r.subtype == PTY_TYPE_SLAVE)
        seq_puts(m, "pty:slave");
      else
        seq_puts(m, "pty");
      break;
    // Types not named above print as raw numbers, for example "type:7.0".
    default: seq_printf(m, "type:%d.%d", r.type, r.subtype);
  }
  seq_putc(m, '\n');
}

// The system devices first, then the registered drivers, newest first,
// under tty_mutex.
void *t_start(seq_file *, loff_t *pos) {
  // The mutex is taken on every start, even when nothing is returned, because the sequence
  // machinery calls t_stop after t_start and t_stop always unlocks. Position 0 is the token for
  // the system lines, and position i is the i-th driver in list order.
  mutex_lock(&tty_mutex);
  if (*pos == 0) return SEQ_START_TOKEN;
  loff_t i = 1;
  for (list_link *l = tty_drivers.next; l != &tty_drivers; l = l->next, i++)
    if (i == *pos) return l;
  return nullptr;
}
void *t_next(seq_file *, void *v, loff_t *pos) {
  ++*pos;
  // After the token, the walk goes to the first driver; reaching the list head again ends the
  // sequence.
  list_link *l = v == SEQ_START_TOKEN ? tty_drivers.next : static_cast<list_link *>(v)->next;
  return l == &tty_drivers ? nullptr : l;
}
void t_stop(seq_file *, void *) { mutex_unlock(&tty_mutex); }
int show_tty_driver(seq_file *m, void *v) {
  if (v == SEQ_START_TOKEN) {
    show_tty_system_lines(m);
    return 0;
  }
  // Recovers the driver from its link in the tty_drivers list.
  tty_driver *p = list_entry(static_cast<list_link *>(v), tty_driver, tty_drivers);
  show_tty_range(m, {p->driver_name, p->name, p->major, p->minor_start, static_cast<int>(p->num), p->type,
                     p->subtype});
  return 0;
}

const seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

int tty_drivers_open(inode *, file *f) { return seq_open(f, &tty_drivers_op); }

}  // namespace

const file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

void show_tty_system_lines(seq_file *m) {
  for (const system_line &s : system_lines) {
    seq_printf(m, "%-20s /dev/%-8s ", s.path, s.name);
    seq_printf(m, "%3d %7d ", s.major, s.minor);
    seq_puts(m, s.type);
  }
}

void show_tty_range(seq_file *m, const tty_range &r) {
  // Each loop pass prints the part of the range up to the start of the next major number. Example:
  // major 4, minor_start 64, num 32 gives from and to in the same major, so the loop does not run
  // and one line shows 64-95.
  dev_t from = MKDEV(static_cast<unsigned>(r.major), static_cast<unsigned>(r.minor_start));
  dev_t to = from + static_cast<unsigned>(r.num);
  while (MAJOR(from) < MAJOR(to)) {
    dev_t next = MKDEV(MAJOR(from) + 1, 0);
    show_tty_span(m, r, from, next - from);
    from = next;
  }
  // The part left in the last major is printed unless the range ended exactly on a major boundary.
  if (from != to) show_tty_span(m, r, from, to - from);
}

void proc_tty_init() {
  // If tty cannot be made, none of its entries are created.
  if (!proc_mkdir("tty", nullptr)) return;
  proc_mkdir("tty/ldisc", nullptr);
  // Mode 0500 limits the per-driver directory to its owner.
  proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
  proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
  proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

void proc_tty_register_driver(tty_driver *driver) {
  // The call is skipped for a nameless driver, for one that already has an entry, and for one
  // whose ops give no proc file operations. The driver itself is passed as the entry's data.
  if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops) return;
  driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver *driver) {
  proc_dir_entry *ent = driver->proc_entry;
  if (!ent) return;
  // The entry is found again by driver_name under tty/driver; proc_entry is cleared so that a
  // later register can create it anew.
  remove_proc_entry(driver->driver_name, proc_tty_driver);
  driver->proc_entry = nullptr;
}

}  // namespace varnu
