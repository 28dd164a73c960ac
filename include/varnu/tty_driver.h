// Terminal drivers: the record a driver describes itself with, its table
// of operations, and the calls that allocate, register and name it.
#pragma once

#include <varnu/atomic.h>
#include <varnu/kref.h>
#include <varnu/list.h>
#include <varnu/termios.h>
#include <varnu/types.h>

namespace varnu {

// These types are declared only by name: this header uses each of them through pointers, so it
// includes none of their headers.
struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct cdev;
struct module;
struct device;
struct attribute_group;
struct proc_dir_entry;
struct file_operations;
struct serial_icounter_struct;
struct winsize;

// This value is distinct from TTY_MAGIC (0x5401) and TTY_LDISC_MAGIC (0x5403).
constexpr int TTY_DRIVER_MAGIC = 0x5402;

// Driver types and subtypes.
constexpr short TTY_DRIVER_TYPE_SYSTEM = 1;
constexpr short TTY_DRIVER_TYPE_CONSOLE = 2;
constexpr short TTY_DRIVER_TYPE_SERIAL = 3;
constexpr short TTY_DRIVER_TYPE_PTY = 4;
// Subtype values repeat across types (SERIAL_TYPE_NORMAL and PTY_TYPE_MASTER are both 1), so a
// subtype only has meaning when read together with type.
constexpr short SERIAL_TYPE_NORMAL = 1;
constexpr short PTY_TYPE_MASTER = 1;
constexpr short PTY_TYPE_SLAVE = 2;

// Driver flags.
constexpr unsigned long TTY_DRIVER_INSTALLED = 0x0001;
// Each flag is its own bit from 0x0001 to 0x0080, so several can be combined with OR in
// tty_driver::flags and in the flags argument of __tty_alloc_driver.
constexpr unsigned long TTY_DRIVER_RESET_TERMIOS = 0x0002;
constexpr unsigned long TTY_DRIVER_REAL_RAW = 0x0004;
constexpr unsigned long TTY_DRIVER_DYNAMIC_DEV = 0x0008;
constexpr unsigned long TTY_DRIVER_DEVPTS_MEM = 0x0010;
constexpr unsigned long TTY_DRIVER_HARDWARE_BREAK = 0x0020;
constexpr unsigned long TTY_DRIVER_DYNAMIC_ALLOC = 0x0040;
constexpr unsigned long TTY_DRIVER_UNNUMBERED_NODE = 0x0080;

// These are a driver's callbacks on its terminals; the last member, proc_fops, is a
// file-operations table rather than a callback.
struct tty_driver_ops {
  tty_struct *(*lookup)(tty_driver *driver, file *f, int idx);
  int (*install)(tty_driver *driver, tty_struct *tty);
  void (*remove)(tty_driver *driver, tty_struct *tty);
  int (*open)(tty_struct *tty, file *f);
  void (*close)(tty_struct *tty, file *f);
  void (*shutdown)(tty_struct *tty);
  void (*cleanup)(tty_struct *tty);
  int (*write)(tty_struct *tty, const unsigned char *buf, int count);
  int (*put_char)(tty_struct *tty, unsigned char ch);
  void (*flush_chars)(tty_struct *tty);
  int (*write_room)(tty_struct *tty);
  int (*chars_in_buffer)(tty_struct *tty);
  int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
  void (*set_termios)(tty_struct *tty, termios *old);
  void (*throttle)(tty_struct *tty);
  void (*unthrottle)(tty_struct *tty);
  void (*stop)(tty_struct *tty);
  void (*start)(tty_struct *tty);
  void (*hangup)(tty_struct *tty);
  int (*break_ctl)(tty_struct *tty, int state);
  void (*flush_buffer)(tty_struct *tty);
  void (*set_ldisc)(tty_struct *tty);
  void (*wait_until_sent)(tty_struct *tty, int timeout);
  void (*send_xchar)(tty_struct *tty, char ch);
  int (*tiocmget)(tty_struct *tty);
  int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
  int (*resize)(tty_struct *tty, winsize *ws);
  int (*set_termiox)(tty_struct *tty, void *tnew);
  int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
  const file_operations *proc_fops;
};

// ops is set by tty_set_operations, and kref counts references taken and dropped through
// tty_driver_kref_get and tty_driver_kref_put.
struct tty_driver {
  int magic;
  struct kref kref;
  cdev **cdevs;
  module *owner;
  const char *driver_name;
  const char *name;
  int name_base;
  int major;
  int minor_start;
  unsigned int num;
  short type;
  short subtype;
  termios init_termios;
  unsigned long flags;
  proc_dir_entry *proc_entry;
  tty_driver *other;
  tty_struct **ttys;
  tty_port **ports;
  termios **termios_saved;
  void *driver_state;
  const tty_driver_ops *ops;
  // This is the list link of this record, named like the global tty_drivers list head declared
  // below, which holds the registered drivers newest first under tty_mutex.
  list_link tty_drivers;
};

// The registered drivers, newest first, under tty_mutex.
extern list_link tty_drivers;

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
// Passes no owning module; use __tty_alloc_driver to name one.
inline tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags) {
  return __tty_alloc_driver(lines, nullptr, flags);
}
// Only the pointer is stored, not a copy, so the table must stay valid for as long as the driver
// uses it.
inline void tty_set_operations(tty_driver *driver, const tty_driver_ops *op) { driver->ops = op; }
int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
// Another name for tty_driver_kref_put.
inline void put_tty_driver(tty_driver *d) { tty_driver_kref_put(d); }
// Unlike tty_port_get, this takes no NULL, because d is dereferenced at once. It returns d so that
// the call can be chained into an assignment.
inline tty_driver *tty_driver_kref_get(tty_driver *d) {
  kref_get(&d->kref);
  return d;
}
device *tty_register_device(tty_driver *driver, unsigned index, device *dev);
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *dev, void *drvdata,
                                 const attribute_group **attr_grp);
void tty_unregister_device(tty_driver *driver, unsigned index);
int tty_line_name(tty_driver *driver, int index, char *p);
void tty_default_fops(file_operations *fops);

}  // namespace varnu
