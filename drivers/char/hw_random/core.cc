// The hardware random-number core: the list of generators, the current one
// behind /dev/hwrng (misc minor 183), its selection through rng_current,
// and the "hwrng" thread feeding the entropy pool while the current
// generator's quality is above 0.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/hw_random.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/mm.h>
#include <varnu/miscdevice.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/devres.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

namespace varnu {

// Entropy credited per 1024 bits of output. hwrng_init sets it from the generator, falling back to
// default_quality, and caps it at 1024; the fill thread reads it for every batch.
u16 current_quality;
u16 default_quality;

#define MODULE_PARAM_PREFIX "rng_core."
module_param(current_quality, ushort, 0644);
module_param(default_quality, ushort, 0644);
#undef MODULE_PARAM_PREFIX

namespace {

constexpr size_t RNG_BUFFER_SIZE = 64;  // the cache line, at least 32 bytes

// current_rng owns one reference on its generator, taken in hwrng_init and returned by
// drop_current_rng. rng_mutex guards current_rng and rng_list.
hwrng *current_rng;
task_struct *hwrng_fill;
list_link rng_list = LIST_LINK_INIT(rng_list);
DEFINE_MUTEX(rng_mutex);
// reading_mutex serializes calls into a generator's read routines and use of rng_buffer,
// rng_fillbuf and data_avail.
DEFINE_MUTEX(reading_mutex);
// The count of bytes in rng_buffer not yet given to a reader; readers take them from the top down.
int data_avail;
u8 *rng_buffer, *rng_fillbuf;

// Prefers the read routine. Otherwise data_read is called only when data_present reports data, and
// a missing data_present counts as present. Returns bytes read, 0 for none, or a negative error.
int rng_get_data(hwrng *rng, u8 *buffer, size_t size, int wait) {
  if (rng->read) return rng->read(rng, buffer, size, wait);
  int present = rng->data_present ? rng->data_present(rng, wait) : 1;
  if (present) return rng->data_read(rng, reinterpret_cast<u32 *>(buffer));
  return 0;
}

// Reads up to 16 bytes, waiting for them, into the shared rng_buffer under reading_mutex and mixes
// them in as device randomness.
void add_early_randomness(hwrng *rng) {
  mutex_lock(&reading_mutex);
  int bytes_read = rng_get_data(rng, rng_buffer, 16, 1);
  mutex_unlock(&reading_mutex);
  if (bytes_read > 0) add_device_randomness(rng_buffer, static_cast<unsigned>(bytes_read));
}

// Runs when the last reference is dropped. The completion it signals is what hwrng_unregister
// waits on.
void cleanup_rng(kref *kref) {
  hwrng *rng = container_of(kref, hwrng, ref);
  if (rng->cleanup) rng->cleanup(rng);
  complete(&rng->cleanup_done);
}

// Callers hold rng_mutex. The generator is cleaned up here only when no reader still holds a
// reference.
void drop_current_rng() {
  if (!current_rng) return;
  kref_put(&current_rng->ref, cleanup_rng);
  current_rng = nullptr;
}

int hwrng_fillfn(void *);

void start_khwrngd() {
  // On failure the pointer goes back to null, so a later hwrng_init tries to start the thread
  // again.
  hwrng_fill = kthread_run(hwrng_fillfn, nullptr, "hwrng");
  if (IS_ERR(hwrng_fill)) {
    pr_err("hwrng_fill thread creation failed");
    hwrng_fill = nullptr;
  }
}

// If the reference count is non-zero, the generator is still initialized, because readers still
// hold it, so only a reference is added. Otherwise init runs and kref_init creates the one
// reference current_rng will own, and the completion is re-armed so an unregister waits for that
// reference.
int hwrng_init(hwrng *rng) {
  if (kref_read(&rng->ref)) {
    kref_get(&rng->ref);
  } else {
    if (rng->init) {
      int ret = rng->init(rng);
      if (ret) return ret;
    }
    kref_init(&rng->ref);
    reinit_completion(&rng->cleanup_done);
  }
  add_early_randomness(rng);
  // For example, quality 0 with default_quality 700 gives 700, and quality 2000 is capped to 1024.
  current_quality = rng->quality ? rng->quality : default_quality;
  if (current_quality > 1024) current_quality = 1024;
  // The fill thread runs only while the credited quality is non-zero.
  if (current_quality == 0 && hwrng_fill)
    kthread_stop(hwrng_fill);
  else if (current_quality > 0 && !hwrng_fill)
    start_khwrngd();
  return 0;
}

// Called with rng_mutex held.
int set_current_rng(hwrng *rng) {
  // The new generator is set up before the old one is dropped, so on failure the old generator
  // stays current.
  int err = hwrng_init(rng);
  if (err) return err;
  drop_current_rng();
  current_rng = rng;
  return 0;
}

// Returns an ERR_PTR if the lock wait is interrupted, null when there is no generator, or a
// generator with an extra reference that the caller must give back through put_rng.
hwrng *get_current_rng() {
  if (mutex_lock_interruptible(&rng_mutex)) return ERR_PTR<hwrng>(-ERESTARTSYS);
  hwrng *rng = current_rng;
  if (rng) kref_get(&rng->ref);
  mutex_unlock(&rng_mutex);
  return rng;
}

void put_rng(hwrng *rng) {
  mutex_lock(&rng_mutex);
  if (rng) kref_put(&rng->ref, cleanup_rng);
  mutex_unlock(&rng_mutex);
}

// Feeds the pool from whatever generator is current at each pass. It exits when stopped or when
// none is left, and clears hwrng_fill so the thread can be started again later.
int hwrng_fillfn(void *) {
  while (!kthread_should_stop()) {
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng) || !rng) break;
    mutex_lock(&reading_mutex);
    int rc = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
    mutex_unlock(&reading_mutex);
    put_rng(rng);
    // When no data comes, the thread sleeps about ten seconds instead of spinning on the
    // generator.
    if (rc <= 0) {
      pr_warn("hwrng: no data available\n");
      msleep_interruptible(10000);
      continue;
    }
    // The credit is bits times quality over 1024: 64 bytes at quality 1024 give 64*1024*8>>10 =
    // 512 bits, and at quality 256 give 128.
    add_hwgenerator_randomness(reinterpret_cast<const char *>(rng_fillbuf), static_cast<size_t>(rc),
                               static_cast<size_t>(rc) * current_quality * 8 >> 10);
  }
  hwrng_fill = nullptr;
  return 0;
}

int rng_dev_open(inode *, file *filp) {
  // Read-only: a generator takes no input.
  if ((filp->f_mode & FMODE_READ) == 0) return -EINVAL;
  if (filp->f_mode & FMODE_WRITE) return -EINVAL;
  return 0;
}

// Serves bytes cached in rng_buffer and refills it, up to RNG_BUFFER_SIZE, only when it is empty.
// Errors are returned only if nothing was copied yet; otherwise the partial count is returned.
ssize_t rng_dev_read(file *filp, char __user *buf, size_t size, loff_t *) {
  ssize_t ret = 0;
  while (size) {
    hwrng *rng = get_current_rng();
    if (IS_ERR(rng)) {
      if (!ret) ret = PTR_ERR(rng);
      break;
    }
    if (!rng) {
      if (!ret) ret = -ENODEV;
      break;
    }
    if (mutex_lock_interruptible(&reading_mutex)) {
      put_rng(rng);
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    int err = 0;
    if (!data_avail) {
      // The read waits for data unless the file was opened with O_NONBLOCK.
      int bytes_read = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
      if (bytes_read < 0) {
        err = bytes_read;
      } else {
        data_avail = bytes_read;
      }
    }
    // With no data, a non-blocking read ends with -EAGAIN, while a blocking read simply goes round
    // the loop again.
    if (!err && !data_avail) {
      if (filp->f_flags & O_NONBLOCK) err = -EAGAIN;
    } else if (!err) {
      // For example, with 64 bytes cached and size 10, data_avail drops to 54 and bytes 54 to 63
      // are copied; the next pass copies bytes 44 to 53.
      size_t len = min(static_cast<size_t>(data_avail), size);
      data_avail -= static_cast<int>(len);
      if (copy_to_user(buf + ret, rng_buffer + data_avail, len)) {
        err = -EFAULT;
      } else {
        size -= len;
        ret += static_cast<ssize_t>(len);
      }
    }
    mutex_unlock(&reading_mutex);
    put_rng(rng);
    if (err) {
      if (!ret) ret = err;
      break;
    }
    // Between passes the loop yields the processor, and a pending signal ends the read with
    // whatever was already copied.
    if (need_resched()) schedule_timeout_interruptible(1);
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
  }
  return ret;
}

}  // namespace

const file_operations rng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

namespace {

// The misc device carries the file operations and the node name hwrng.
miscdevice rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    // PLACEHOLDER: the attribute group with rng_current and rng_available
    // waits for the driver model's device attributes; their show and store
    // routines are below.
    .groups = nullptr,
    .nodename = "hwrng",
    .mode = 0,
};

}  // namespace

// Makes the registered generator whose name matches buf the current one. Naming the current
// generator succeeds without change, an unknown name gives -ENODEV, and success reports the whole
// input as consumed.
ssize_t hwrng_attr_current_store(device *, device_attribute *, const char *buf, size_t len) {
  int err = mutex_lock_interruptible(&rng_mutex);
  if (err) return -ERESTARTSYS;
  err = -ENODEV;
  for (hwrng *rng : list_entries(&rng_list, hwrng, list)) {
    if (sysfs_streq(rng->name, buf)) {
      err = 0;
      if (rng != current_rng) err = set_current_rng(rng);
      break;
    }
  }
  mutex_unlock(&rng_mutex);
  return err ? err : static_cast<ssize_t>(len);
}

// Prints the current generator's name, or "none" when there is none, while holding a reference so
// the generator can't be cleaned up during the print.
ssize_t hwrng_attr_current_show(device *, device_attribute *, char *buf) {
  hwrng *rng = get_current_rng();
  if (IS_ERR(rng)) return PTR_ERR(rng);
  ssize_t ret = snprintf(buf, PAGE_SIZE, "%s\n", rng ? rng->name : "none");
  put_rng(rng);
  return ret;
}

// Lists the names separated by spaces, with a trailing space, then a newline. strlcat keeps the
// text within one page.
ssize_t hwrng_attr_available_show(device *, device_attribute *, char *buf) {
  int err = mutex_lock_interruptible(&rng_mutex);
  if (err) return -ERESTARTSYS;
  buf[0] = '\0';
  for (hwrng *rng : list_entries(&rng_list, hwrng, list)) {
    strlcat(buf, rng->name, PAGE_SIZE);
    strlcat(buf, " ", PAGE_SIZE);
  }
  strlcat(buf, "\n", PAGE_SIZE);
  mutex_unlock(&rng_mutex);
  return static_cast<ssize_t>(strlen(buf));
}

// A generator needs a name and either data_read or read, and its name must not already be
// registered. The first generator registered becomes current. A failed set-up returns before the
// list is touched.
int hwrng_register(hwrng *rng) {
  if (!rng->name || (!rng->data_read && !rng->read)) return -EINVAL;
  mutex_lock(&rng_mutex);
  for (hwrng *tmp : list_entries(&rng_list, hwrng, list)) {
    if (strcmp(tmp->name, rng->name) == 0) {
      mutex_unlock(&rng_mutex);
      return -EEXIST;
    }
  }
  // The completion starts already signalled, so unregistering a generator that never became
  // current does not block.
  init_completion(&rng->cleanup_done);
  complete(&rng->cleanup_done);
  hwrng *old_rng = current_rng;
  if (!old_rng) {
    int err = set_current_rng(rng);
    if (err) {
      mutex_unlock(&rng_mutex);
      return err;
    }
  }
  list_add_tail(&rng->list, &rng_list);
  // A generator that needs no set-up can seed the pool at once.
  if (old_rng && !rng->init) add_early_randomness(rng);
  mutex_unlock(&rng_mutex);
  return 0;
}

// When the current generator is removed, the last one left in the list (the most recently
// registered) becomes current.
void hwrng_unregister(hwrng *rng) {
  mutex_lock(&rng_mutex);
  list_del(&rng->list);
  if (current_rng == rng) {
    drop_current_rng();
    if (!list_empty(&rng_list)) {
      hwrng *tail = list_last_entry(&rng_list, hwrng, list);
      set_current_rng(tail);
    }
  }
  // The fill thread is stopped after rng_mutex is released, because the thread takes rng_mutex
  // itself and kthread_stop waits for it to exit.
  if (list_empty(&rng_list)) {
    mutex_unlock(&rng_mutex);
    if (hwrng_fill) kthread_stop(hwrng_fill);
  } else {
    mutex_unlock(&rng_mutex);
  }
  // Waits until any reader still holding this generator has put its reference, so the caller can
  // then free it.
  wait_for_completion(&rng->cleanup_done);
}

namespace {

// Device-managed release: the resource holds only a pointer to the generator, which is
// unregistered when the device's resources go away.
void devm_hwrng_release(device *, void *res) { hwrng_unregister(*static_cast<hwrng **>(res)); }

// Matches a resource holding the generator passed as data.
int devm_hwrng_match(device *, void *res, void *data) {
  hwrng **r = static_cast<hwrng **>(res);
  if (WARN_ON(!r || !*r)) return 0;
  return *r == data;
}

}  // namespace

// The resource is allocated first, so a failed allocation leaves nothing registered; after a
// failed registration it is freed unused.
int devm_hwrng_register(device *dev, hwrng *rng) {
  hwrng **ptr = static_cast<hwrng **>(devres_alloc(devm_hwrng_release, sizeof(*ptr), GFP_KERNEL));
  if (!ptr) return -ENOMEM;
  int error = hwrng_register(rng);
  if (error) {
    devres_free(ptr);
    return error;
  }
  *ptr = rng;
  devres_add(dev, ptr);
  return 0;
}

// Releasing the matching resource runs devm_hwrng_release, which unregisters the generator.
void devm_hwrng_unregister(device *dev, hwrng *rng) {
  (void)devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

// rng_buffer serves readers and early seeding, and rng_fillbuf serves the fill thread. Each
// failure frees what was allocated before it and clears the pointers.
int hwrng_modinit() {
  rng_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
  if (!rng_buffer) return -ENOMEM;
  rng_fillbuf = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
  if (!rng_fillbuf) {
    kfree(rng_buffer);
    rng_buffer = nullptr;
    return -ENOMEM;
  }
  int ret = misc_register(&rng_miscdev);
  if (ret) {
    kfree(rng_fillbuf);
    kfree(rng_buffer);
    rng_buffer = rng_fillbuf = nullptr;
  }
  return ret;
}
device_initcall(hwrng_modinit);

void hwrng_modexit() {
  mutex_lock(&rng_mutex);
  // Every generator must be unregistered before the core exits.
  BUG_ON(current_rng);
  kfree(rng_buffer);
  kfree(rng_fillbuf);
  rng_buffer = rng_fillbuf = nullptr;
  mutex_unlock(&rng_mutex);
  misc_deregister(&rng_miscdev);
}

}  // namespace varnu
