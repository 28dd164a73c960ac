// What the terminal core's files share among themselves.
#pragma once

#include <varnu/init.h>
#include <varnu/tty.h>

namespace varnu {

struct poll_table_struct;
struct device_attribute;

// The class device of a terminal's line, counted, or none.
device *tty_get_device(tty_struct *tty);
// Keeps the terminal's settings for the line's next open.
void tty_save_termios(tty_struct *tty);
// /dev/tty0: the virtual-terminal driver and its foreground console.
extern tty_driver *console_driver;
extern int fg_console;

// A terminal record that is missing or no longer valid (warns).
bool tty_paranoia_check(tty_struct *tty, inode *ino, const char *routine);
// The file /dev/console's output goes to instead, counted, or none;
// guarded by redirect_lock.
extern file *redirect;
extern spinlock redirect_lock;

// The file operations of an open terminal and of a hung-up one.
ssize_t tty_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
unsigned int tty_poll(file *f, poll_table_struct *wait);
long tty_ioctl(file *f, unsigned int cmd, unsigned long arg);
ssize_t hung_up_tty_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t hung_up_tty_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
unsigned int hung_up_tty_poll(file *f, poll_table_struct *wait);
long hung_up_tty_ioctl(file *f, unsigned int cmd, unsigned long arg);
long hung_up_tty_compat_ioctl(file *f, unsigned int cmd, unsigned long arg);
int hung_up_tty_fasync(int fd, file *f, int on);

// The console initcalls, in link order (run by console_init).
extern initcall_t *con_initcall_start, *con_initcall_end;
// The N_TTY discipline's registration.
void n_tty_init();
// The virtual terminals' devices (/dev/tty0 and the consoles).
int vty_init(const file_operations *console_fops);

// /dev/console's attribute.
ssize_t show_cons_active(device *dev, device_attribute *attr, char *buf);

}  // namespace varnu
