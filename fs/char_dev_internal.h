// The registry of claimed character-device regions, shared by the
// registration code and the /proc/devices listing.
#pragma once

#include <varnu/cdev.h>

namespace varnu {

// One claimed range of minors of one major.
struct char_device_struct {
  char_device_struct *next;
  unsigned int major;
  unsigned int baseminor;
  int minorct;
  char name[64];
  struct cdev *cdev;  // made by __register_chrdev
};

// Lists by major % 255, each sorted by major, then first minor; under
// chrdevs_lock.
extern char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

}  // namespace varnu
