// The misc-device registry: major 10, minors chosen by the driver or given
// from 64 dynamic ones (63 downwards), /proc/misc listing the newest first.
#include <varnu/bitops.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/init.h>
#include <varnu/miscdevice.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/bug.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Keeps a registry of character devices that share major MISC_MAJOR. misc_register gives each
// driver record a free minor, creates its device and links it into misc_list, and misc_deregister
// undoes all three. Opening any such node enters misc_open, which finds the record by minor
// (loading a module on a miss) and swaps in the driver's file operations. misc_mtx guards
// misc_list and the dynamic-minor bitmap, and /proc/misc walks the list under it. misc_init must
// run first, because registration uses misc_class.
list_link misc_list = LIST_LINK_INIT(misc_list);
DEFINE_MUTEX(misc_mtx);
// Bit i stands for minor 63 - i.
unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];
class_ *misc_class;

// The mutex stays held until misc_seq_stop, so the list cannot change during one read. list_add
// puts new records at the head, which is why the listing shows the newest first.
void *misc_seq_start(seq_file *, loff_t *pos) {
  mutex_lock(&misc_mtx);
  return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file *, void *) { mutex_unlock(&misc_mtx); }

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_seq_open(inode *, file *f) { return seq_open(f, &misc_seq_ops); }

// Callers hold misc_mtx. Returns the first record with this minor, or nullptr when none is listed.
miscdevice *find_misc(int minor) {
  for (miscdevice *c : list_entries(&misc_list, miscdevice, list))
    if (c->minor == minor) return c;
  return nullptr;
}

}  // namespace

// Prints a minor of 5 named "foo" as "  5 foo", and prints an empty name when name is null.
int misc_seq_show(seq_file *seq, void *v) {
  const miscdevice *p = list_entry(static_cast<list_link *>(v), miscdevice, list);
  seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}

const file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

int misc_open(inode *ino, file *f) {
  const int minor = static_cast<int>(MINOR(ino->i_rdev));
  const file_operations *new_fops = nullptr;
  miscdevice *c;
  mutex_lock(&misc_mtx);
  c = find_misc(minor);
  if (c && try_module_get(c->fops->owner)) new_fops = c->fops;
  // On a miss, or when no owner reference can be taken, the mutex is dropped while the
  // char-major-<major>-<minor> module is requested, because registering takes misc_mtx. The lookup
  // is then tried once more.
  if (!new_fops) {
    mutex_unlock(&misc_mtx);
    __request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
    mutex_lock(&misc_mtx);
    c = find_misc(minor);
    if (c && try_module_get(c->fops->owner)) new_fops = c->fops;
    if (!new_fops) {
      mutex_unlock(&misc_mtx);
      return -ENODEV;
    }
  }
  // The driver's open finds its record here.
  f->private_data = c;
  int err = 0;
  // The driver's open, if it has one, runs with misc_mtx still held, and its result is returned as
  // it is.
  f->f_op = new_fops;
  if (f->f_op->open) err = f->f_op->open(ino, f);
  mutex_unlock(&misc_mtx);
  return err;
}

const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

int misc_register(miscdevice *misc) {
  const bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
  list_init(&misc->list);
  mutex_lock(&misc_mtx);
  if (is_dynamic) {
    // find_first_zero_bit returns DYNAMIC_MINORS when every bit is set. Bit i becomes minor
    // DYNAMIC_MINORS - i - 1, so with 64 dynamic minors bit 0 gives 63 and bit 5 gives 58.
    unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
    if (i >= DYNAMIC_MINORS) {
      mutex_unlock(&misc_mtx);
      return -EBUSY;
    }
    misc->minor = DYNAMIC_MINORS - static_cast<int>(i) - 1;
    set_bit(i, misc_minors);
  } else if (find_misc(misc->minor)) {
    // A fixed minor that is already on misc_list is refused. The bitmap is not checked for it.
    mutex_unlock(&misc_mtx);
    return -EBUSY;
  }
  dev_t dev = MKDEV(MISC_MAJOR, static_cast<unsigned>(misc->minor));
  misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
  if (IS_ERR(misc->this_device)) {
    int err = static_cast<int>(PTR_ERR(misc->this_device));
    // This releases the dynamic bit and restores MISC_DYNAMIC_MINOR, so the same record can be
    // registered again.
    if (is_dynamic) {
      int i = DYNAMIC_MINORS - misc->minor - 1;
      if (i < DYNAMIC_MINORS && i >= 0) clear_bit(static_cast<unsigned long>(i), misc_minors);
      misc->minor = MISC_DYNAMIC_MINOR;
    }
    mutex_unlock(&misc_mtx);
    return err;
  }
  // The record is linked only once its device exists.
  list_add(&misc->list, &misc_list);
  mutex_unlock(&misc_mtx);
  return 0;
}

void misc_deregister(miscdevice *misc) {
  // A record that was never registered, or was already removed, has an empty link, so the call
  // only warns.
  if (WARN_ON(list_empty(&misc->list))) return;
  mutex_lock(&misc_mtx);
  // Unlinked for good: deregistering it again only warns.
  list_del_init(&misc->list);
  device_destroy(misc_class, MKDEV(MISC_MAJOR, static_cast<unsigned>(misc->minor)));
  int i = DYNAMIC_MINORS - misc->minor - 1;
  if (i < DYNAMIC_MINORS && i >= 0) clear_bit(static_cast<unsigned long>(i), misc_minors);
  mutex_unlock(&misc_mtx);
}

// Sets *mode only for a nonzero record mode, and returns a kstrdup copy of nodename or nullptr.
char *misc_devnode(device *dev, umode_t *mode) {
  miscdevice *c = static_cast<miscdevice *>(dev_get_drvdata(dev));
  if (!c) return nullptr;
  if (mode && c->mode) *mode = c->mode;
  if (c->nodename) return kstrdup(c->nodename, GFP_KERNEL);
  return nullptr;
}

int misc_init() {
  // A failed proc_create does not stop start-up. ret only decides whether the entry is removed
  // later.
  proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
  misc_class = class_create(nullptr, "misc");
  int err = static_cast<int>(PTR_ERR(misc_class));
  if (IS_ERR(misc_class)) goto fail_remove;
  // err keeps the class error when class_create failed. Otherwise a failed claim of the 256 minors
  // reports -EIO.
  err = -EIO;
  if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops)) goto fail_printk;
  misc_class->devnode = misc_devnode;
  return 0;

fail_printk:
  printk("unable to get major %d for misc devices\n", MISC_MAJOR);
  class_destroy(misc_class);
fail_remove:
  if (ret) remove_proc_entry("misc", nullptr);
  return err;
}
subsys_initcall(misc_init);

// Clears the registry state without destroying any device or the class.
void misc_reset_for_test() {
  list_init(&misc_list);
  memset(misc_minors, 0, sizeof(misc_minors));
  misc_class = nullptr;
}

}  // namespace varnu
