// Character devices: the registry of claimed device-number regions (fixed
// or dynamic majors), cdev records live in the device-number map, the open
// path that swaps a device inode's file operations for the driver's, and
// the character part of /proc/devices.
#include <varnu/cdev.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kobj_map.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "char_dev_internal.h"

namespace varnu {

// The device-number map that cdev_add fills and chrdev_open searches. chrdev_init creates it with
// base_probe as its fallback and chrdevs_lock as its lock, so lookups in the map and changes to
// the registry exclude each other.
struct kobj_map *cdev_map;
// Guards every chrdevs list. It is also the map's lock, so it is held while a probe's lock or get
// callback runs.
DEFINE_MUTEX(chrdevs_lock);

// Heads of the registry lists, indexed by major_to_index.
char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

namespace {

// Guards each inode's i_cdev pointer and each cdev's list of inodes that cache it, which are
// linked through i_devices.
DEFINE_SPINLOCK(cdev_lock);

// Majors that differ by a multiple of CHRDEV_MAJOR_HASH_SIZE share a list, so the list order
// (major, then first minor) separates them.
__always_inline unsigned major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// The record is allocated before chrdevs_lock is taken and freed again on any conflict, so the
// caller gets either a linked record or ERR_PTR(-EBUSY or -ENOMEM). A major of 0 asks for a
// dynamic major.
char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                             const char *name) {
  auto *cd = static_cast<char_device_struct *>(kzalloc(sizeof(char_device_struct), GFP_KERNEL));
  if (!cd) return static_cast<char_device_struct *>(ERR_PTR(-ENOMEM));
  int ret;
  mutex_lock(&chrdevs_lock);
  if (major == 0) {
    // The first free slot from the top.
    unsigned i;
    // Slot 0 is never tried. Reaching i == 0 means every slot from 1 up is taken. A dynamic major
    // is therefore always a slot index whose list is empty, so it cannot clash with a fixed major.
    for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
      if (chrdevs[i] == nullptr) break;
    // A major below the dynamic range is still used; the warning is the only effect.
    if (i < CHRDEV_MAJOR_DYN_END)
      pr_warn("CHRDEV \"%s\" major number %d goes below the dynamic allocation range\n", name, i);
    if (i == 0) {
      ret = -EBUSY;
      goto out;
    }
    major = i;
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  strlcpy(cd->name, name, sizeof(cd->name));
  {
    const unsigned i = major_to_index(major);
    char_device_struct **cp;
    // Stops at the first entry with a higher major, or at an entry of the same major that starts
    // at or after baseminor or still reaches it. *cp is both the insertion point and the only
    // existing range that can overlap.
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
      if ((*cp)->major > major || ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
                                                             ((*cp)->baseminor + (*cp)->minorct > baseminor))))
        break;
    }
    // Overlap with a registration of the same major.
    if (*cp && (*cp)->major == major) {
      const unsigned old_min = (*cp)->baseminor;
      const unsigned old_max = (*cp)->baseminor + (*cp)->minorct - 1;
      const unsigned new_min = baseminor;
      const unsigned new_max = baseminor + minorct - 1;
      // Example: old minors 0..9, new 5..14. new_min 5 lies inside 0..9, so the second test gives
      // -EBUSY. A new range of 10..19 passes all three tests and is linked after the old one.
      if (new_max >= old_min && new_max <= old_max) {
        ret = -EBUSY;
        goto out;
      }
      if (new_min <= old_max && new_min >= old_min) {
        ret = -EBUSY;
        goto out;
      }
      // The new range swallows the old one.
      if (new_min < old_min && new_max > old_max) {
        ret = -EBUSY;
        goto out;
      }
    }
    // Linking in front of *cp keeps the list sorted.
    cd->next = *cp;
    *cp = cd;
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
out:
  mutex_unlock(&chrdevs_lock);
  kfree(cd);
  return static_cast<char_device_struct *>(ERR_PTR(ret));
}

// Removes a record only if major, base and count all match exactly. Returns the unlinked record
// for the caller to free, or nullptr when nothing matches.
char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct) {
  char_device_struct *cd = nullptr;
  const unsigned i = major_to_index(major);
  mutex_lock(&chrdevs_lock);
  char_device_struct **cp;
  for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
    if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) break;
  if (*cp) {
    cd = *cp;
    *cp = cd->next;
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
}

// --- cdev records ------------------------------------------------------------------

void cdev_purge(cdev *c) {
  // Clears i_cdev in every inode that caches this cdev, so a later open of those inodes goes back
  // to the map.
  spin_lock(&cdev_lock);
  while (!list_empty(&c->list)) {
    inode *ino = container_of(c->list.next, inode, i_devices);
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
  }
  spin_unlock(&cdev_lock);
}

// Release for a cdev set up by cdev_init: its memory belongs to the caller and is not freed. The
// parent reference taken by cdev_add is dropped.
void cdev_default_release(kobject *kobj) {
  cdev *p = container_of(kobj, cdev, kobj);
  kobject *parent = kobj->parent;
  cdev_purge(p);
  kobject_put(parent);
}

// Release for a cdev from cdev_alloc: the same as the default release, and it also frees the cdev.
void cdev_dynamic_release(kobject *kobj) {
  cdev *p = container_of(kobj, cdev, kobj);
  kobject *parent = kobj->parent;
  cdev_purge(p);
  kfree(p);
  kobject_put(parent);
}

const ktype ktype_cdev_default = {cdev_default_release};
const ktype ktype_cdev_dynamic = {cdev_dynamic_release};

// The map has already checked that dev lies in this cdev's range. The reference on the result was
// taken by exact_lock before this call.
kobject *exact_match(dev_t, int *, void *data) {
  cdev *p = static_cast<cdev *>(data);
  return &p->kobj;
}

// A result of -1 makes kobj_lookup skip this probe, which happens when the owner module or the
// kobject is going away.
int exact_lock(dev_t, void *data) {
  cdev *p = static_cast<cdev *>(data);
  return cdev_get(p) ? 0 : -1;
}

// Always returns nullptr, so kobj_lookup runs its second pass and finds any cdev that a loaded
// module has added meanwhile.
kobject *base_probe(dev_t dev, int *, void *) {
  if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
    // Make old-style 2.4 aliases work.
    __request_module(true, "char-major-%d", MAJOR(dev));
  return nullptr;
}

// Takes a module reference on the operations' owner; NULL when they are
// missing or the module is going away.
const file_operations *fops_get(const file_operations *fops) {
  if (!fops || !try_module_get(fops->owner)) return nullptr;
  return fops;
}

}  // namespace

// --- Regions ---------------------------------------------------------------------

int register_chrdev_region(dev_t from, unsigned count, const char *name) {
  // Claims the range one major at a time. The first piece starts at the minor of `from`; every
  // later piece starts at minor 0 of the next major; the last piece is cut at `to`.
  const dev_t to = from + count;
  dev_t n, next;
  for (n = from; n < to; n = next) {
    next = MKDEV(MAJOR(n) + 1, 0);
    if (next > to) next = to;
    char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n), name);
    if (IS_ERR(cd)) {
      // Undo the pieces already claimed.
      const dev_t failed = n;
      for (n = from; n < failed; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
      }
      return static_cast<int>(PTR_ERR(cd));
    }
  }
  return 0;
}

// The major is chosen dynamically. *dev is written only on success, as that major with baseminor.
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name) {
  char_device_struct *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
  if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

// Splits the range exactly as register_chrdev_region does, so each piece matches one record in
// __unregister_chrdev_region.
void unregister_chrdev_region(dev_t from, unsigned count) {
  const dev_t to = from + count;
  dev_t next;
  for (dev_t n = from; n < to; n = next) {
    next = MKDEV(MAJOR(n) + 1, 0);
    if (next > to) next = to;
    kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
  }
}

// Claims the region, then maps a dynamic cdev that carries fops. Returns 0 when the caller named
// the major, otherwise the major that was chosen. On failure the region is released again.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_operations *fops) {
  char_device_struct *cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
  if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
  int err = -ENOMEM;
  cdev *c = cdev_alloc();
  if (!c) goto out2;
  c->owner = fops->owner;
  c->ops = fops;
  kobject_set_name(&c->kobj, "%s", name);
  err = cdev_add(c, MKDEV(cd->major, baseminor), count);
  if (err) goto out;
  cd->cdev = c;
  return major ? 0 : static_cast<int>(cd->major);
out:
  // The final put runs cdev_dynamic_release, which frees the cdev.
  kobject_put(&c->kobj);
out2:
  kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
  return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *) {
  char_device_struct *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
  // Only regions made by __register_chrdev have a cdev to unmap.
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
}

// --- cdev records ----------------------------------------------------------------------

cdev *cdev_alloc() {
  // Zeroed, with the dynamic kobject type, so the last kobject_put frees it.
  auto *p = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (p) {
    list_init(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_dynamic);
  }
  return p;
}

// The memset wipes every field, so owner and the rest have to be set after this call, not before.
void cdev_init(cdev *p, const file_operations *fops) {
  memset(p, 0, sizeof(*p));
  list_init(&p->list);
  kobject_init(&p->kobj, &ktype_cdev_default);
  p->ops = fops;
}

// dev and count are stored before mapping, because cdev_del unmaps with them. The parent reference
// taken on success is dropped by both release functions.
int cdev_add(cdev *p, dev_t dev, unsigned count) {
  p->dev = dev;
  p->count = count;
  const int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
  if (error) return error;
  kobject_get(p->kobj.parent);
  return 0;
}

// Unmapping first keeps new opens from finding the cdev. Files that are already open hold their
// own references from cdev_get.
void cdev_del(cdev *p) {
  kobj_unmap(cdev_map, p->dev, p->count);
  kobject_put(&p->kobj);
}

// Takes the owner module first, then the kobject. If the kobject reference fails, the module
// reference is returned.
kobject *cdev_get(cdev *p) {
  module *owner = p->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  kobject *kobj = kobject_get(&p->kobj);
  if (!kobj) module_put(owner);
  return kobj;
}

// owner is read first because kobject_put may free p.
void cdev_put(cdev *p) {
  if (p) {
    module *owner = p->owner;
    kobject_put(&p->kobj);
    module_put(owner);
  }
}

// The default open of character-device inodes. A cached i_cdev gets a new reference. Otherwise
// cdev_lock is dropped for kobj_lookup, which takes chrdevs_lock and may load a module. The
// reference that the lookup returns becomes this open's reference if the cdev gets cached here. On
// success the file keeps one cdev reference.
int chrdev_open(inode *ino, file *filp) {
  cdev *new_cdev = nullptr;
  int ret = 0;
  spin_lock(&cdev_lock);
  cdev *p = ino->i_cdev;
  if (!p) {
    spin_unlock(&cdev_lock);
    int idx;
    kobject *kobj = kobj_lookup(cdev_map, ino->i_rdev, &idx);
    if (!kobj) return -ENXIO;
    new_cdev = container_of(kobj, cdev, kobj);
    spin_lock(&cdev_lock);
    // Another opener may have cached one meanwhile.
    p = ino->i_cdev;
    if (!p) {
      ino->i_cdev = p = new_cdev;
      list_add(&ino->i_devices, &p->list);
      new_cdev = nullptr;
    } else if (!cdev_get(p)) {
      ret = -ENXIO;
    }
  } else if (!cdev_get(p)) {
    ret = -ENXIO;
  }
  spin_unlock(&cdev_lock);
  // Drops the lookup's reference when another opener's cdev was used instead. It is nullptr when
  // the cdev was cached here.
  cdev_put(new_cdev);
  if (ret) return ret;

  ret = -ENXIO;
  const file_operations *fops = fops_get(p->ops);
  if (!fops) goto out_cdev_put;
  // The old operations belong to the image: no module reference to drop.
  filp->f_op = fops;
  if (filp->f_op->open) {
    ret = filp->f_op->open(ino, filp);
    // When the driver's open fails, the cdev reference taken above is dropped.
    if (ret) goto out_cdev_put;
  }
  return 0;
out_cdev_put:
  cdev_put(p);
  return ret;
}

// Unlinks the inode from its cdev's list and points i_mapping back at the inode's own data.
void cd_forget(inode *ino) {
  spin_lock(&cdev_lock);
  list_del_init(&ino->i_devices);
  ino->i_cdev = nullptr;
  ino->i_mapping = &ino->i_data;
  spin_unlock(&cdev_lock);
}

const file_operations def_chr_fops = {.llseek = noop_llseek, .open = chrdev_open};

// Has to run before any cdev_add or chrdev_open, because both use cdev_map.
void chrdev_init() { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

// Frees every registry record and the map's probes. cdev records are left alone.
void chrdev_reset_for_test() {
  for (auto &head : chrdevs) {
    while (head) {
      char_device_struct *cd = head;
      head = cd->next;
      kfree(cd);
    }
  }
  kobj_map_free(cdev_map);
  cdev_map = nullptr;
}

}  // namespace varnu
