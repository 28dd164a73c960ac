// The lines of /proc/tty/drivers, apart from the driver list they come from.
#pragma once

#include <varnu/tty_driver.h>
#include <varnu/types.h>

namespace varnu {

struct seq_file;
struct file_operations;

// System driver subtypes as the file names them.
constexpr int SYSTEM_TYPE_TTY = 1;
constexpr int SYSTEM_TYPE_CONSOLE = 2;
constexpr int SYSTEM_TYPE_SYSCONS = 3;

// What the file shows of one terminal driver.
struct tty_range {
  const char *driver_name;  // none: "unknown"
  const char *name;         // the device name
  int major, minor_start, num;
  int type, subtype;
};

// The four system devices printed before the first driver.
void show_tty_system_lines(seq_file *m);
// A driver's range of device numbers, one line per major it touches.
void show_tty_range(seq_file *m, const tty_range &r);
// /proc/tty/drivers.
extern const file_operations proc_tty_drivers_operations;

}  // namespace varnu
