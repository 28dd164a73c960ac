// TEST IMAGE ONLY: a stand-in for the serial console.
//
// PLACEHOLDER for the serial console of the terminal layer (serial core,
// 8250 driver and serial console issues): until it exists, /dev/console
// (5, 1) finds no console with a terminal device and process 1 starts
// without descriptors 0-2.  The test image registers, in its place, a
// one-line terminal driver "ttyS" whose output goes to the early serial
// port (prom_putchar), as the kernel's own early messages do, and a
// console "ttyS" (matching the box's console=ttyS0) that prints the kernel
// log the same way and names that driver as its device.  Opening
// /dev/console then runs the terminal core's real open and release and
// the N_TTY discipline; nothing is ever received.  The product image
// never contains it; the serial console replaces it, and this file goes
// with it.
#include "ktest/test_files.h"

#include <mips/vazudav.h>
#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/printk.h>
#include <varnu/tty.h>

namespace varnu {

namespace {

tty_driver *standin_driver;
tty_port standin_port;

int standin_open(tty_struct *tty, file *f) { return tty_port_open(tty->port, tty, f); }
void standin_close(tty_struct *tty, file *f) { tty_port_close(tty->port, tty, f); }
int standin_write(tty_struct *, const unsigned char *buf, int count) {
  for (int i = 0; i < count; i++) prom_putchar(static_cast<char>(buf[i]));
  return count;
}
int standin_write_room(tty_struct *) { return 4096; }

const tty_driver_ops standin_ops = {
    .open = standin_open,
    .close = standin_close,
    .write = standin_write,
    .write_room = standin_write_room,
};

void standin_console_write(console *, const char *s, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    if (s[i] == '\n') prom_putchar('\r');
    prom_putchar(s[i]);
  }
}

tty_driver *standin_console_device(console *co, int *index) {
  *index = co->index;
  return standin_driver;
}

console standin_console = {
    "ttyS", standin_console_write, nullptr, standin_console_device, nullptr, nullptr, nullptr,
    CON_ANYTIME, -1, 0, nullptr, nullptr,
};

}  // namespace

void ktest_console_standin_init() {
  tty_driver *d = tty_alloc_driver(1, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
  if (IS_ERR(d)) {
    pr_err("ktest: console stand-in: no driver: %ld\n", PTR_ERR(d));
    return;
  }
  d->driver_name = "standin";
  d->name = "ttyS";
  d->major = 4;
  d->minor_start = 64;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->subtype = SERIAL_TYPE_NORMAL;
  // The usual settings: output processing with a carriage return before
  // each newline, 115200 bit/s, 8 bits, no modem control.
  d->init_termios.c_iflag = 0x500;
  d->init_termios.c_oflag = OPOST | ONLCR;
  d->init_termios.c_cflag = 0x1002 | CS8 | CREAD | HUPCL | CLOCAL;
  d->init_termios.c_lflag = 0xb3b;
  tty_set_operations(d, &standin_ops);
  tty_port_init(&standin_port);
  standin_port.console = 1;
  tty_port_link_device(&standin_port, d, 0);
  int err = tty_register_driver(d);
  if (err) {
    pr_err("ktest: console stand-in: cannot register the terminal driver: %d\n", err);
    tty_driver_kref_put(d);
    return;
  }
  standin_driver = d;
  register_console(&standin_console);
}

}  // namespace varnu
