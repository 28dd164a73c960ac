// Terminal driver registration: allocating and freeing driver records,
// their device-number ranges, character devices and per-line devices in
// the class "tty", the line names, and the boot-time /dev/tty and
// /dev/console devices.
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <mips/page.h>
#include <varnu/sysfs.h>
#include <varnu/tty.h>

#include "tty_internal.h"

namespace varnu {

// Every registered driver is linked here under tty_mutex by tty_register_driver, and unlinked by
// tty_unregister_driver or by a failed registration.
list_link tty_drivers = LIST_LINK_INIT(tty_drivers);
// Set once by tty_class_init and left null if class creation failed; tty_get_device then returns
// null.
class_ *tty_class;

namespace {

// Static character devices for the fixed /dev/tty and /dev/console numbers, set up once by
// tty_init.
cdev tty_cdev, console_cdev;
// Kept so console_sysfs_notify can signal changes to the "active" attribute; null if creation
// failed.
device *consdev;

const char ptychar[] = "pqrstuvwxyzabcde";

// A pty line's name: a letter for the upper bits, a hex digit for the low.
void pty_line_name(tty_driver *driver, int index, char *p) {
  // Example: name_base 0 and index 0x1f give i 31, so the letter is ptychar[1] and the digit is f.
  // Slaves take the "tty" prefix and masters the driver name; the & 0xf keeps the letter index
  // inside the 16-entry table.
  int i = index + driver->name_base;
  snprintf(p, TTY_NAME_LEN, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
           ptychar[i >> 4 & 0xf], i & 0xf);
}

// Allocates one character device covering count numbers from dev and stores it in slot index. On
// failure the kobject reference is dropped and the slot is left null, so later cleanup that tests
// the slot skips it.
int tty_cdev_add(tty_driver *driver, dev_t dev, unsigned index, unsigned count) {
  driver->cdevs[index] = cdev_alloc();
  if (!driver->cdevs[index]) return -ENOMEM;
  driver->cdevs[index]->ops = &tty_fops;
  driver->cdevs[index]->owner = driver->owner;
  int err = cdev_add(driver->cdevs[index], dev, count);
  if (err) {
    kobject_put(&driver->cdevs[index]->kobj);
    driver->cdevs[index] = nullptr;
  }
  return err;
}

// Release callback for the devices kzalloc'd in tty_register_device_attr; the driver core calls it
// when the last reference goes.
void tty_device_create_release(device *dev) { kfree(dev); }

// Runs when the driver's last kref is put. Only an installed driver has lines, a proc entry and,
// with DYNAMIC_ALLOC, the single shared cdev to undo. The arrays are freed in every case; the ones
// never allocated are still null from kzalloc.
void destruct_tty_driver(kref *k) {
  tty_driver *driver = container_of(k, tty_driver, kref);
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned i = 0; i < driver->num; i++) {
      if (driver->termios_saved) {
        kfree(driver->termios_saved[i]);
        driver->termios_saved[i] = nullptr;
      }
      // Drivers with TTY_DRIVER_DYNAMIC_DEV register their own lines, so this loop skips them.
      if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) tty_unregister_device(driver, i);
    }
    proc_tty_unregister_driver(driver);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(driver->cdevs[0]);
  }
  kfree(driver->cdevs);
  kfree(driver->ports);
  kfree(driver->termios_saved);
  kfree(driver->ttys);
  kfree(driver);
}

// Sets mode 0666 for minors 0 and 2 on TTYAUX_MAJOR and leaves every other node at its default
// mode. Returning null keeps the node name unchanged.
char *tty_devnode(device *dev, umode_t *mode) {
  if (!mode) return nullptr;
  if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)) *mode = 0666;
  return nullptr;
}

// Predicate for class_find_device: data points to the dev_t being looked for.
int match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

// Read-only "active" attribute on the console device; show_cons_active fills it.
device_attribute dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};
attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const attribute_group cons_dev_group = {nullptr, nullptr, nullptr, cons_dev_attrs, nullptr};
const attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

}  // namespace

// Validates the arguments and allocates a driver record with refcount 1. Zero lines, or more than
// one line for an unnumbered node, gives -EINVAL. ttys and termios_saved are skipped for
// DEVPTS_MEM drivers. With DYNAMIC_ALLOC, ports are skipped and only one cdev slot is made,
// because one cdev then serves all lines.
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags) {
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return ERR_PTR<tty_driver>(-EINVAL);
  tty_driver *driver = static_cast<tty_driver *>(kzalloc(sizeof(*driver), GFP_KERNEL));
  if (!driver) return ERR_PTR<tty_driver>(-ENOMEM);
  kref_init(&driver->kref);
  driver->magic = TTY_DRIVER_MAGIC;
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;
  list_init(&driver->tty_drivers);
  unsigned cdevs = lines;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->ttys = static_cast<tty_struct **>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
    driver->termios_saved = static_cast<termios **>(kcalloc(lines, sizeof(*driver->termios_saved), GFP_KERNEL));
    if (!driver->ttys || !driver->termios_saved) goto err_free_all;
  }
  if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->ports = static_cast<tty_port **>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
    if (!driver->ports) goto err_free_all;
  } else {
    cdevs = 1;
  }
  driver->cdevs = static_cast<cdev **>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
  if (!driver->cdevs) goto err_free_all;
  return driver;

// kzalloc left every array pointer null, so each label frees only what was reached.
err_free_all:
  kfree(driver->ports);
  kfree(driver->ttys);
  kfree(driver->termios_saved);
  kfree(driver->cdevs);
  kfree(driver);
  return ERR_PTR<tty_driver>(-ENOMEM);
}

// Drops a reference; destruct_tty_driver frees the record when the count reaches zero.
void tty_driver_kref_put(tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

// A zero major asks for a dynamic range starting at minor_start, and the chosen numbers are
// written back so later MKDEV calls find the same range. Steps run in order: number range, shared
// cdev, list entry, per-line devices, then the proc entry and the INSTALLED flag. The error labels
// undo them in reverse.
int tty_register_driver(tty_driver *driver) {
  int error;
  dev_t dev;
  unsigned i;
  if (!driver->major) {
    error = alloc_chrdev_region(&dev, static_cast<unsigned>(driver->minor_start), driver->num, driver->name);
    if (!error) {
      driver->major = static_cast<int>(MAJOR(dev));
      driver->minor_start = static_cast<int>(MINOR(dev));
    }
  } else {
    dev = MKDEV(static_cast<unsigned>(driver->major), static_cast<unsigned>(driver->minor_start));
    error = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (error < 0) goto err;

  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    error = tty_cdev_add(driver, dev, 0, driver->num);
    if (error) goto err_unreg_char;
  }

  mutex_lock(&tty_mutex);
  list_add(&driver->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);

  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (i = 0; i < driver->num; i++) {
      device *d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        error = static_cast<int>(PTR_ERR(d));
        goto err_unreg_devs;
      }
    }
  }
  proc_tty_register_driver(driver);
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;

err_unreg_devs:
  while (i-- > 0) tty_unregister_device(driver, i);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
err_unreg_char:
  unregister_chrdev_region(dev, driver->num);
  // The cdevs[0] test covers the case where tty_cdev_add failed and already left the slot null.
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC && driver->cdevs[0]) {
    cdev_del(driver->cdevs[0]);
    driver->cdevs[0] = nullptr;
  }
err:
  return error;
}

// Undoes only the number range and the list entry; lines, cdevs and the proc entry of an installed
// driver go in destruct_tty_driver once the last reference is put.
int tty_unregister_driver(tty_driver *driver) {
  unregister_chrdev_region(MKDEV(static_cast<unsigned>(driver->major), static_cast<unsigned>(driver->minor_start)),
                           driver->num);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

// Returns snprintf's count. Example: name "ttyS", name_base 0 and index 2 give "ttyS2"; an
// unnumbered node gets the bare name.
int tty_line_name(tty_driver *driver, int index, char *p) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE) return snprintf(p, TTY_NAME_LEN, "%s", driver->name);
  return snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

device *tty_register_device(tty_driver *driver, unsigned index, device *parent) {
  return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp) {
  char name[TTY_NAME_LEN];
  // Each line's number is minor_start plus its index.
  dev_t devt = MKDEV(static_cast<unsigned>(driver->major), static_cast<unsigned>(driver->minor_start)) + index;
  if (index >= driver->num) {
    printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", "tty_register_device_attr",
           static_cast<int>(index));
    return ERR_PTR<device>(-EINVAL);
  }
  if (driver->type == TTY_DRIVER_TYPE_PTY)
    pty_line_name(driver, static_cast<int>(index), name);
  else
    tty_line_name(driver, static_cast<int>(index), name);

  bool cdev = false;
  int retval;
  // Without DYNAMIC_ALLOC each line gets its own one-number cdev here; with it, the shared cdev
  // from tty_register_driver already covers the line.
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    retval = tty_cdev_add(driver, devt, index, 1);
    if (retval) return ERR_PTR<device>(retval);
    cdev = true;
  }
  device *dev = static_cast<device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
  if (!dev) {
    retval = -ENOMEM;
    goto err_del_cdev;
  }
  dev->devt = devt;
  dev->class_p = tty_class;
  dev->parent = parent;
  dev->release = tty_device_create_release;
  dev_set_name(dev, "%s", name);
  dev->groups = attr_grp;
  dev_set_drvdata(dev, drvdata);
  retval = device_register(dev);
  if (retval) goto err_put;
  return dev;

err_put:
  // After device_register, the device is freed through put_device and its release callback, not by
  // kfree.
  put_device(dev);
err_del_cdev:
  if (cdev) {
    cdev_del(driver->cdevs[index]);
    driver->cdevs[index] = nullptr;
  }
  return ERR_PTR<device>(retval);
}

// Destroys the device with this line's number. For per-line cdevs it also deletes the cdev and
// clears its slot, so a repeated call leaves the cdev alone.
void tty_unregister_device(tty_driver *driver, unsigned index) {
  device_destroy(tty_class,
                 MKDEV(static_cast<unsigned>(driver->major), static_cast<unsigned>(driver->minor_start)) + index);
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
    cdev_del(driver->cdevs[index]);
    driver->cdevs[index] = nullptr;
  }
}

// Copies the terminal file operations so a caller can start from them and override members.
void tty_default_fops(file_operations *fops) { *fops = tty_fops; }

device *tty_get_device(tty_struct *tty) {
  if (!tty_class) return nullptr;
  dev_t devt = tty_devnum(tty);
  return class_find_device(tty_class, nullptr, &devt, match_devt);
}

// Runs as a postcore initcall, so tty_class exists before later initcalls register lines.
int tty_class_init() {
  tty_class = class_create(nullptr, "tty");
  if (IS_ERR(tty_class)) {
    int err = static_cast<int>(PTR_ERR(tty_class));
    tty_class = nullptr;
    return err;
  }
  tty_class->devnode = tty_devnode;
  return 0;
}
postcore_initcall(tty_class_init);

// Failing to set up /dev/tty or /dev/console panics. A failed console device only disables the
// sysfs notification.
int tty_init() {
  cdev_init(&tty_cdev, &tty_fops);
  if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
                                      "console");
  if (IS_ERR(consdev)) consdev = nullptr;

  vty_init(&console_fops);
  return 0;
}

// Sets up the default line discipline first, then runs each console init call between the section
// bounds in order.
void console_init() {
  n_tty_init();
  for (initcall_t *call = con_initcall_start; call && call < con_initcall_end; call++) (*call)();
}

// Collects up to 16 enabled consoles that have both a device and a write method. It then prints
// them from last collected to first, separated by spaces and ending with a newline.
ssize_t show_cons_active(device *, device_attribute *, char *buf) {
  console *cs[16];
  int i = 0;
  ssize_t count = 0;
  console_lock();
  for (console *c = console_drivers; c; c = c->next) {
    if (!c->device || !c->write) continue;
    if (!(c->flags & CON_ENABLED)) continue;
    cs[i++] = c;
    if (i >= static_cast<int>(ARRAY_SIZE(cs))) break;
  }
  while (i--) {
    int index = cs[i]->index;
    // device() may rewrite index to the driver's line number, while the unchanged cs[i]->index
    // still decides below whether the console's own name is printed.
    tty_driver *drv = cs[i]->device(cs[i], &index);
    // The virtual terminals' line 0 names the console itself.
    if (drv && (cs[i]->index > 0 || drv->major != static_cast<int>(TTY_MAJOR)))
      count += tty_line_name(drv, index, buf + count);
    else
      count += snprintf(buf + count, static_cast<size_t>(PAGE_SIZE - count), "%s%d", cs[i]->name, cs[i]->index);
    // i is 0 only for the last console printed, which closes the list with a newline.
    count += snprintf(buf + count, static_cast<size_t>(PAGE_SIZE - count), "%c", i ? ' ' : '\n');
  }
  console_unlock();
  return count;
}

// Wakes readers polling the "active" attribute; does nothing if the console device was not
// created.
void console_sysfs_notify() {
  if (consdev) sysfs_notify(&consdev->kobj, nullptr, "active");
}

}  // namespace varnu
