// The character part of /proc/devices: one slot of the registry per call.
#include <varnu/cdev.h>
#include <varnu/mutex.h>
#include <varnu/seq_file.h>

#include "char_dev_internal.h"

namespace varnu {

void chrdev_show(seq_file *f, long offset) {
  if (offset < static_cast<long>(CHRDEV_MAJOR_HASH_SIZE)) {
    mutex_lock(&chrdevs_lock);
    for (char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next) seq_printf(f, "%3d %s\n", cd->major, cd->name);
    mutex_unlock(&chrdevs_lock);
  }
}

}  // namespace varnu
