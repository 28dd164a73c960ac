// Misc devices: character devices on major 10 without a major of their
// own, found by minor at open; and the hardware random-number core that
// registers /dev/hwrng among them.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct file_operations;
struct device;
struct attribute_group;
struct inode;
struct file;
struct seq_file;

constexpr unsigned MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;
constexpr int DYNAMIC_MINORS = 64;
constexpr int HWRNG_MINOR = 183;

struct miscdevice {
  int minor;
  const char *name;
  const file_operations *fops;
  list_link list;
  device *parent;
  device *this_device;
  const attribute_group **groups;
  const char *nodename;
  umode_t mode;
};

int misc_register(miscdevice *misc);
void misc_deregister(miscdevice *misc);
int misc_open(inode *ino, file *f);
char *misc_devnode(device *dev, umode_t *mode);
int misc_seq_show(seq_file *seq, void *v);
int misc_init();
extern const file_operations misc_fops;
extern const file_operations misc_proc_fops;

// Tests: forgets every registration.
void misc_reset_for_test();

}  // namespace varnu
