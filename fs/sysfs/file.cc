// sysfs attribute files: the kernfs tables that call back into a kobject
// type's show and store (text attributes, one value in one 4096-byte page)
// or into a binary attribute, and the creation and removal of files.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kobject.h>
#include <varnu/minmax.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "sysfs.h"

namespace varnu {

namespace {

// Size of the buffer a text attribute's show writes into. It is also the inode size given to every
// text attribute file when sysfs_add_file_mode_ns creates it.
constexpr size_t SYSFS_PAGE = 4096;

// The kobject behind a file is the private data of the file's parent.
kobject *kn_kobj(kernfs_node *kn) { return static_cast<kobject *>(kn->parent->priv); }
// The node's private data is the attribute pointer handed to __kernfs_create_file when the file
// was created.
attribute *kn_attr(kernfs_node *kn) { return static_cast<attribute *>(kn->priv); }
bin_attr *kn_bin_attr(kernfs_node *kn) { return static_cast<bin_attr *>(kn->priv); }

// The show and store pair comes from the parent kobject's type. All text files of one kobject
// therefore share one pair, and the attribute pointer passed in tells them apart.
const sysfs_ops *sysfs_file_ops(kernfs_node *kn) { return kn_kobj(kn)->ktype->sysfs_ops; }

// Prints the symbol of the show callback that returned a length of one page or more. The caller
// then truncates the result.
void bad_count(ssize_t (*show)(kobject *, attribute *, char *)) {
  printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(show));
}

}  // namespace

// Writes the show output straight into the seq_file buffer at its current fill point. Setting
// count equal to size is how too little room is reported to seq_file. Example: with size 4096 and
// count 0 the show runs, but with count 10 only 4086 bytes are free, so the show is skipped.
int sysfs_kf_seq_show(seq_file *sf, void *) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  kobject *kobj = kn_kobj(of->kn);
  const sysfs_ops *ops = sysfs_file_ops(of->kn);

  // One whole page must be free, or the seq_file buffer is enlarged and
  // the show run again.
  if (sf->count >= sf->size || sf->size - sf->count < SYSFS_PAGE) {
    sf->count = sf->size;
    return 0;
  }
  char *buf = sf->buf + sf->count;
  // The page is zeroed, so output that stops short is still followed by NUL bytes.
  memset(buf, 0, SYSFS_PAGE);

  ssize_t count = 0;
  // Without a show callback nothing is added, and the read sees an empty file.
  if (ops->show) {
    count = ops->show(kobj, kn_attr(of->kn), buf);
    if (count < 0) return static_cast<int>(count);
  }
  // A result of a whole page or more is cut to 4095. Example: a show returning 5000 adds 4095
  // bytes.
  if (count >= static_cast<ssize_t>(SYSFS_PAGE)) {
    bad_count(ops->show);
    count = SYSFS_PAGE - 1;
  }
  sf->count += static_cast<size_t>(count);
  return 0;
}

// Read entry for the preallocated tables. Those tables are chosen only when the sysfs_ops have a
// show, so ops->show is not checked here. The whole value is rendered on every call, and the part
// before pos is then dropped.
ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  kobject *kobj = kn_kobj(of->kn);

  static bool warned;
  // Only kernfs's preallocated buffer is accepted. Any other buffer gives 0 bytes, with a single
  // warning for the whole system.
  if (buf != of->prealloc_buf) {
    if (!warned) {
      warned = true;
      __warn("fs/sysfs/file", 117, __builtin_return_address(0));
    }
    return 0;
  }
  ssize_t len = ops->show(kobj, kn_attr(of->kn), buf);
  if (len < 0) return len;
  // The preallocated buffer holds one page and a terminator: a longer
  // value is cut as on the seq_file path instead of running past it.
  if (len >= static_cast<ssize_t>(SYSFS_PAGE)) {
    bad_count(ops->show);
    len = SYSFS_PAGE - 1;
  }
  // Example: show returns 10 and pos is 4. Bytes 4 to 9 move to the front, len becomes 6, and at
  // most count of them are returned. With pos 10 or more the result is 0, which is end of file.
  if (pos) {
    if (len <= pos) return 0;
    len -= static_cast<ssize_t>(pos);
    memmove(buf, buf + pos, static_cast<size_t>(len));
  }
  return min(static_cast<ssize_t>(count), len);
}

// Every table that has this write entry is chosen only when the sysfs_ops have a store, so store
// is called without a check. A zero-length write returns 0 and never reaches store.
ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t) {
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  if (!count) return 0;
  return ops->store(kn_kobj(of->kn), kn_attr(of->kn), buf, count);
}

// An inode size of 0 means the binary attribute has no bound. Otherwise reads are clipped to the
// size. Example: size 100, pos 90, count 20 gives count 10, and pos 100 gives 0.
ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  bin_attr *battr = kn_bin_attr(of->kn);
  kobject *kobj = kn_kobj(of->kn);
  loff_t size = file_inode(of->file)->i_size;

  if (!count) return 0;
  if (size) {
    if (pos >= size) return 0;
    if (pos + static_cast<loff_t>(count) > size) count = static_cast<size_t>(size - pos);
  }
  // The mmap table has a read entry even when the attribute has no read callback, so a missing
  // callback is reported as -EIO.
  if (!battr->read) return -EIO;
  return battr->read(of->file, kobj, battr, buf, pos, count);
}

// With a nonzero size, a write starting at or past the end fails with -EFBIG, and any other write
// is trimmed. Example: size 100, pos 95, count 20 writes 5 bytes. The size check comes first, so
// even an empty write at the end returns -EFBIG.
ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  bin_attr *battr = kn_bin_attr(of->kn);
  kobject *kobj = kn_kobj(of->kn);
  loff_t size = file_inode(of->file)->i_size;

  if (size) {
    if (size <= pos) return -EFBIG;
    count = static_cast<size_t>(min(static_cast<loff_t>(count), size - pos));
  }
  if (!count) return 0;
  if (!battr->write) return -EIO;
  return battr->write(of->file, kobj, battr, buf, pos, count);
}

// This table entry exists only in sysfs_bin_kfops_mmap, which is chosen only when the attribute
// has an mmap callback.
int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma) {
  bin_attr *battr = kn_bin_attr(of->kn);
  return battr->mmap(of->file, kn_kobj(of->kn), battr, vma);
}

// Chosen when neither reading nor writing is possible. Every entry is empty.
const kernfs_file_ops sysfs_file_kfops_empty = {};
const kernfs_file_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const kernfs_file_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const kernfs_file_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
// The prealloc variants read through sysfs_kf_read into a per-open buffer instead of through
// seq_file.
const kernfs_file_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const kernfs_file_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const kernfs_file_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
const kernfs_file_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
const kernfs_file_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
const kernfs_file_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
const kernfs_file_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

// Picks an operations table from the callbacks that exist. For text attributes these are the
// kobject type's show and store, not anything in the attribute. For binary attributes they are the
// attribute's own callbacks. The chosen table, the permission bits and a size go to kernfs.
int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode, const void *ns) {
  const kernfs_file_ops *ops;
  loff_t size;

  if (!is_bin) {
    // The parent directory's private data is the kobject, as set by sysfs_create_dir_ns and by
    // group directories.
    auto *kobj = static_cast<kobject *>(parent->priv);
    const sysfs_ops *sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!sops) {
      __warn_printf("fs/sysfs/file", 260, __builtin_return_address(0),
                    "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
      return -EINVAL;
    }
    // SYSFS_PREALLOC in the mode picks the preallocated-buffer tables. Only the bits in 0777 are
    // passed on as the file's mode.
    bool prealloc = mode & SYSFS_PREALLOC;
    if (sops->show && sops->store)
      ops = prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
    else if (sops->show)
      ops = prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
    else if (sops->store)
      ops = prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
    else
      ops = &sysfs_file_kfops_empty;
    size = SYSFS_PAGE;
  } else {
    // Callers with is_bin set pass the attr member of a bin_attr, as sysfs_create_bin_file and
    // create_files do. container_of recovers the enclosing bin_attr from it.
    auto *battr = container_of(attr, bin_attr, attr);
    // mmap takes precedence over the read and write checks.
    if (battr->mmap)
      ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
      ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
      ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
      ops = &sysfs_bin_kfops_wo;
    else
      ops = &sysfs_file_kfops_empty;
    // The binary size becomes the inode size, and 0 leaves reads and writes unbounded.
    size = battr->size;
  }

  kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, size, ops,
                                         const_cast<attribute *>(attr), ns);
  if (IS_ERR(kn)) {
    // A name clash is logged with the parent's full path before the error is returned.
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, attr->name);
    return static_cast<int>(PTR_ERR(kn));
  }
  return 0;
}

int sysfs_add_file(kernfs_node *parent, const attribute *attr, bool is_bin) {
  // Uses the attribute's own mode and no namespace.
  return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  // The kobject's directory must already exist.
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

// The array ends at a null pointer. Suppose entry k fails: i has already become k+1 when the loop
// ends. The rollback then removes entries k down to 0 in reverse order.
int sysfs_create_files(kobject *kobj, const attribute **ptr) {
  int err = 0;
  int i;
  for (i = 0; ptr[i] && !err; i++) err = sysfs_create_file(kobj, ptr[i]);
  if (err)
    while (--i >= 0) sysfs_remove_file(kobj, ptr[i]);
  return err;
}

// A null group means the kobject's own directory. Both paths hold one reference on parent, which
// the single kernfs_put at the end balances.
int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  if (group) {
    parent = kernfs_find_and_get(kobj->sd, group);
  } else {
    parent = kobj->sd;
    kernfs_get(parent);
  }
  if (!parent) return -ENOENT;
  int error = sysfs_add_file(parent, attr, false);
  kernfs_put(parent);
  return error;
}

// Replaces the permission bits (07777) and keeps the node's file type bits. Example: mode 0600 on
// a regular file gives S_IFREG | 0600.
int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode) {
  kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (!kn) return -ENOENT;
  iattr newattrs = {};
  newattrs.ia_valid = ATTR_MODE;
  newattrs.ia_mode = static_cast<umode_t>((mode & 07777) | (kn->mode & S_IFMT));
  int rc = kernfs_setattr(kn, &newattrs);
  kernfs_put(kn);
  return rc;
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

// Removes the file through kernfs_remove_self and returns that call's result. When the lookup
// fails it warns only once, system-wide, and returns false.
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr) {
  kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (!kn) {
    static bool warned;
    if (!warned) {
      warned = true;
      __warn("fs/sysfs/file", 439, __builtin_return_address(0));
    }
    return false;
  }
  bool ret = kernfs_remove_self(kn);
  kernfs_put(kn);
  return ret;
}

// Removes each entry of a null-terminated array. Nothing is reported.
void sysfs_remove_files(kobject *kobj, const attribute **ptr) {
  for (int i = 0; ptr[i]; i++) sysfs_remove_file(kobj, ptr[i]);
}

// A group that cannot be found is ignored without a message.
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  if (group) {
    parent = kernfs_find_and_get(kobj->sd, group);
  } else {
    parent = kobj->sd;
    kernfs_get(parent);
  }
  if (parent) {
    kernfs_remove_by_name(parent, attr->name);
    kernfs_put(parent);
  }
}

int sysfs_create_bin_file(kobject *kobj, const bin_attr *attr) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attr *attr) { kernfs_remove_by_name(kobj->sd, attr->attr.name); }

// Walks to the optional subdirectory dir and then to the optional file attr. Each step takes a
// reference on the new node and drops the one on the old, so the final node holds exactly one
// reference until after kernfs_notify.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr) {
  kernfs_node *kn = kobj->sd;
  if (kn && dir)
    kn = kernfs_find_and_get(kn, dir);
  else
    kernfs_get(kn);
  if (kn && attr) {
    kernfs_node *tmp = kernfs_find_and_get(kn, attr);
    kernfs_put(kn);
    kn = tmp;
  }
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}

}  // namespace varnu
