// debugfs files: the proxies that make an owner's operations safe against
// removal, and ready-made files that show a variable (a number, a boolean,
// a block of bytes, an array of 32-bit numbers, a set of registers) or a
// device's text with no code in the owner.
#include <mips/io.h>
#include <varnu/debugfs.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/srcu.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "internal.h"

namespace varnu {

// --- Removal protection ------------------------------------------------------------------

int debugfs_use_file_start(const dentry *d, int *srcu_idx) {
  *srcu_idx = srcu_read_lock(&debugfs_srcu);
  // Keeps the unlinked test from being moved ahead of taking the read-side lock. The read section
  // is entered even when -EIO is returned, so every caller calls debugfs_use_file_finish whatever
  // the result.
  barrier();
  if (d_unlinked(d)) return -EIO;
  return 0;
}

// Leaves the read section entered by debugfs_use_file_start; the index must be the one that call
// stored.
void debugfs_use_file_finish(int srcu_idx) { srcu_read_unlock(&debugfs_srcu, srcu_idx); }

namespace {

dentry *f_dentry(const file *f) { return f->f_path.dentry; }

// Every read reports end of file at once.
ssize_t default_read_file(file *, char __user *, size_t, loff_t *) { return 0; }
// Reports every byte as consumed and stores nothing, so a writer does not retry.
ssize_t default_write_file(file *, const char __user *, size_t count, loff_t *) {
  return static_cast<ssize_t>(count);
}

// A reference on the owner's module, or null when it is gone.
const file_operations *fops_get(const file_operations *fops) {
  // A null table and a table with no owner pass through unchanged; only a failed try_module_get
  // yields null.
  if (fops && fops->owner && !try_module_get(fops->owner)) return nullptr;
  return fops;
}
void fops_put(const file_operations *fops) {
  if (fops && fops->owner) module_put(fops->owner);
}

// The open proxy: the owner's table replaces it at open; nothing later is
// protected.
int open_proxy_open(inode *ino, file *f) {
  // The open runs inside the read section, so the owner's open cannot race with removal; after it
  // returns, calls go straight to the owner's table.
  dentry *d = f_dentry(f);
  int idx;
  int r = debugfs_use_file_start(d, &idx);
  if (r) {
    // A file removed before open reads as not found, replacing the -EIO from the start call.
    r = -ENOENT;
  } else if (const file_operations *real_fops = fops_get(debugfs_real_fops(f)); !real_fops) {
    pr_warn("debugfs file owner did not clean up at exit: %s", d->d_name.name);
    r = -ENXIO;
  } else {
    // Swapping in the owner's table here is why nothing after open is protected: the VFS calls the
    // owner directly from now on.
    f->f_op = real_fops;
    if (real_fops->open) r = real_fops->open(ino, f);
  }
  debugfs_use_file_finish(idx);
  return r;
}

// The full proxy: every call of the per-open table enters a read section
// and refuses to reach the owner once the file was removed.
loff_t full_proxy_llseek(file *f, loff_t offset, int whence) {
  int idx;
  loff_t r = debugfs_use_file_start(f_dentry(f), &idx);
  // This proxy is installed only when the owner's table has llseek, so the pointer is not null
  // here; a removed file returns -EIO.
  if (likely(!r)) r = debugfs_real_fops(f)->llseek(f, offset, whence);
  debugfs_use_file_finish(idx);
  return r;
}

ssize_t full_proxy_read(file *f, char __user *buf, size_t size, loff_t *pos) {
  int idx;
  ssize_t r = debugfs_use_file_start(f_dentry(f), &idx);
  // As with llseek, the proxy exists only if the owner supplies read.
  if (likely(!r)) r = debugfs_real_fops(f)->read(f, buf, size, pos);
  debugfs_use_file_finish(idx);
  return r;
}

ssize_t full_proxy_write(file *f, const char __user *buf, size_t size, loff_t *pos) {
  int idx;
  ssize_t r = debugfs_use_file_start(f_dentry(f), &idx);
  if (likely(!r)) r = debugfs_real_fops(f)->write(f, buf, size, pos);
  debugfs_use_file_finish(idx);
  return r;
}

long full_proxy_unlocked_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  int idx;
  long r = debugfs_use_file_start(f_dentry(f), &idx);
  if (likely(!r)) r = debugfs_real_fops(f)->unlocked_ioctl(f, cmd, arg);
  debugfs_use_file_finish(idx);
  return r;
}

// Poll returns an event mask rather than an error, so a removed file is reported as a hang-up.
unsigned int full_proxy_poll(file *f, poll_table_struct *wait) {
  int idx;
  unsigned int r = 0;
  if (debugfs_use_file_start(f_dentry(f), &idx))
    r = POLLHUP;
  else
    r = debugfs_real_fops(f)->poll(f, wait);
  debugfs_use_file_finish(idx);
  return r;
}

// Runs unprotected, so that the owner can always free its per-open
// resources (it must not rely on its private data then).
int full_proxy_release(inode *ino, file *f) {
  // The owner's table is fetched before f_op is replaced, because debugfs_real_fops reads it
  // through the file.
  const file_operations *real_fops = debugfs_real_fops(f);
  const file_operations *proxy_fops = f->f_op;
  int r = 0;
  if (real_fops->release) r = real_fops->release(ino, f);
  // f_op is pointed back at the inode's table before the per-open proxy table is freed, so the
  // file never refers to freed memory.
  f->f_op = d_inode(f_dentry(f))->i_fop;
  kfree(const_cast<file_operations *>(proxy_fops));
  // Drops the module reference taken in full_proxy_open.
  fops_put(real_fops);
  return r;
}

int full_proxy_open(inode *ino, file *f) {
  dentry *d = f_dentry(f);
  file_operations *proxy_fops = nullptr;
  const file_operations *real_fops = nullptr;
  int idx;
  // The whole open, including the owner's open, runs inside one read section.
  int r = debugfs_use_file_start(d, &idx);
  if (r) {
    r = -ENOENT;
    goto out;
  }
  real_fops = fops_get(debugfs_real_fops(f));
  if (!real_fops) {
    pr_warn("debugfs file owner did not clean up at exit: %s", d->d_name.name);
    r = -ENXIO;
    goto out;
  }
  // One table per open; kzalloc leaves every callback the owner lacks null, so the VFS sees the
  // same set of operations as the owner offers.
  proxy_fops = static_cast<file_operations *>(kzalloc(sizeof(file_operations), GFP_KERNEL));
  if (!proxy_fops) {
    r = -ENOMEM;
    // Here proxy_fops is null, and kfree of null does nothing, but the module reference still has
    // to be dropped.
    goto free_proxy;
  }
  proxy_fops->release = full_proxy_release;
  if (real_fops->llseek) proxy_fops->llseek = full_proxy_llseek;
  if (real_fops->read) proxy_fops->read = full_proxy_read;
  if (real_fops->write) proxy_fops->write = full_proxy_write;
  if (real_fops->poll) proxy_fops->poll = full_proxy_poll;
  if (real_fops->unlocked_ioctl) proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
  // The proxy is installed before the owner's open runs, so the owner sees its own file with the
  // proxy in place and can be detected if it replaces it.
  f->f_op = proxy_fops;
  if (real_fops->open) {
    r = real_fops->open(ino, f);
    if (r) {
      // On failure the inode's table is restored before the proxy is freed.
      f->f_op = d_inode(d)->i_fop;
      goto free_proxy;
    }
    if (f->f_op != proxy_fops) {
      // The owner installed its own table: it runs without protection.
      pr_warn("debugfs file owner replaced proxy fops: %s", d->d_name.name);
      // r is still 0, so the open succeeds with the owner's own table; the now unused proxy is
      // freed and its module reference is dropped.
      goto free_proxy;
    }
  }
  // Success keeps the proxy table and the module reference until full_proxy_release.
  goto out;
free_proxy:
  kfree(proxy_fops);
  fops_put(real_fops);
out:
  debugfs_use_file_finish(idx);
  return r;
}

// --- Value files ---------------------------------------------------------------------------

int debugfs_u8_set(void *data, u64 val) {
  *static_cast<u8 *>(data) = static_cast<u8>(val);
  return 0;
}
int debugfs_u8_get(void *data, u64 *val) {
  *val = *static_cast<u8 *>(data);
  return 0;
}
int debugfs_u16_set(void *data, u64 val) {
  *static_cast<u16 *>(data) = static_cast<u16>(val);
  return 0;
}
int debugfs_u16_get(void *data, u64 *val) {
  *val = *static_cast<u16 *>(data);
  return 0;
}
int debugfs_u32_set(void *data, u64 val) {
  *static_cast<u32 *>(data) = static_cast<u32>(val);
  return 0;
}
int debugfs_u32_get(void *data, u64 *val) {
  *val = *static_cast<u32 *>(data);
  return 0;
}
int debugfs_u64_set(void *data, u64 val) {
  *static_cast<u64 *>(data) = val;
  return 0;
}
int debugfs_u64_get(void *data, u64 *val) {
  *val = *static_cast<u64 *>(data);
  return 0;
}
int debugfs_ulong_set(void *data, u64 val) {
  *static_cast<unsigned long *>(data) = static_cast<unsigned long>(val);
  return 0;
}
int debugfs_ulong_get(void *data, u64 *val) {
  *val = *static_cast<unsigned long *>(data);
  return 0;
}
int debugfs_size_t_set(void *data, u64 val) {
  *static_cast<size_t *>(data) = static_cast<size_t>(val);
  return 0;
}
int debugfs_size_t_get(void *data, u64 *val) {
  *val = *static_cast<size_t *>(data);
  return 0;
}
int debugfs_atomic_t_set(void *data, u64 val) {
  // The value is truncated to int before it is stored.
  atomic_set(static_cast<atomic_t *>(data), static_cast<int>(val));
  return 0;
}
int debugfs_atomic_t_get(void *data, u64 *val) {
  *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
  return 0;
}

// A value table: the attribute code's open with the routines and format.
#define DEBUGFS_VALUE_FOPS(fops, get, set, fmt)                                   \
  int fops##_open(inode *ino, file *f) { return simple_attr_open(ino, f, get, set, fmt); } \
  const file_operations fops = {                                                  \
      .llseek = generic_file_llseek,                                              \
      .read = debugfs_attr_read,                                                  \
      .write = debugfs_attr_write,                                                \
      .open = fops##_open,                                                        \
      .release = simple_attr_release,                                             \
  }

// The read-write, read-only and write-only tables of one type.
#define DEBUGFS_VALUE_TYPE(name, get, set, fmt)                  \
  DEBUGFS_VALUE_FOPS(fops_##name, get, set, fmt);               \
  DEBUGFS_VALUE_FOPS(fops_##name##_ro, get, nullptr, fmt);      \
  DEBUGFS_VALUE_FOPS(fops_##name##_wo, nullptr, set, fmt)

// Each line yields a read-write table and read-only and write-only tables sharing the same
// routines and format.
DEBUGFS_VALUE_TYPE(u8, debugfs_u8_get, debugfs_u8_set, "%llu\n");
DEBUGFS_VALUE_TYPE(u16, debugfs_u16_get, debugfs_u16_set, "%llu\n");
DEBUGFS_VALUE_TYPE(u32, debugfs_u32_get, debugfs_u32_set, "%llu\n");
DEBUGFS_VALUE_TYPE(u64, debugfs_u64_get, debugfs_u64_set, "%llu\n");
DEBUGFS_VALUE_TYPE(ulong, debugfs_ulong_get, debugfs_ulong_set, "%llu\n");
// The hex types reuse the unsigned routines with zero-padded formats: 10 in an x8 reads as "0x0a".
DEBUGFS_VALUE_TYPE(x8, debugfs_u8_get, debugfs_u8_set, "0x%02llx\n");
DEBUGFS_VALUE_TYPE(x16, debugfs_u16_get, debugfs_u16_set, "0x%04llx\n");
DEBUGFS_VALUE_TYPE(x32, debugfs_u32_get, debugfs_u32_set, "0x%08llx\n");
DEBUGFS_VALUE_TYPE(x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n");
DEBUGFS_VALUE_TYPE(size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n");
// The only signed format, matching the sign extension in debugfs_atomic_t_get.
DEBUGFS_VALUE_TYPE(atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n");

// No write bit: the read-only table; else no read bit: the write-only
// table; else the read-write one.
dentry *debugfs_create_mode_unsafe(const char *name, u16 mode, dentry *parent, void *value,
                                   const file_operations *fops, const file_operations *fops_ro,
                                   const file_operations *fops_wo) {
  // Files are created without the proxy because their read and write routines enter the read
  // section themselves. Mode 0444 picks the read-only table, 0200 the write-only one, 0644 the
  // read-write one; mode 0 also gets the read-only table.
  if (!(mode & 0222)) return debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
  if (!(mode & 0444)) return debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
  return debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// The bool routines do their own removal protection, so no proxy is needed.
const file_operations fops_bool = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
const file_operations fops_bool_ro = {
    .llseek = default_llseek,
    .read = debugfs_read_file_bool,
    .open = simple_open,
};
const file_operations fops_bool_wo = {
    .llseek = default_llseek,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};

// The blob's pointer and size are read inside the read section; the file's private data holds the
// wrapper.
ssize_t read_file_blob(file *f, char __user *buf, size_t count, loff_t *pos) {
  auto *blob = static_cast<debugfs_blob_wrapper *>(f->private_data);
  int idx;
  ssize_t r = debugfs_use_file_start(f_dentry(f), &idx);
  if (likely(!r)) r = simple_read_from_buffer(buf, count, pos, blob->data, blob->size);
  debugfs_use_file_finish(idx);
  return r;
}

const file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

// Per-file record kept in the inode: the caller's array and its length.
struct array_data {
  u32 *array;
  u32 elements;
};

// Every element as "%u" followed by a space, the last by a newline.
size_t u32_format_array(char *buf, size_t bufsize, const u32 *array, u32 elements) {
  // Each scnprintf is given one byte more than bufsize because the caller allocates size+1. Its
  // return excludes the terminator, so the next element overwrites that terminator. Example: {7,
  // 42} writes "7 " then "42\n", returning 5. With zero elements the loop never runs and 0 is
  // returned.
  size_t ret = 0;
  while (elements--) {
    char term = elements ? ' ' : '\n';
    size_t len = static_cast<size_t>(scnprintf(buf, bufsize + 1, "%u%c", *array++, term));
    ret += len;
    buf += len;
    bufsize -= len;
  }
  return ret;
}

int u32_array_open(inode *ino, file *f) {
  auto *data = static_cast<array_data *>(ino->i_private);
  // At most ten digits and a separator per element.
  size_t size = static_cast<size_t>(data->elements) * 11;
  char *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  // buf[0] is cleared so an array with no elements reads as an empty text.
  buf[size] = 0;
  buf[0] = 0;
  f->private_data = buf;
  // The text is a snapshot taken at open; later changes to the array show only after the file is
  // reopened.
  u32_format_array(buf, size, data->array, data->elements);
  return nonseekable_open(ino, f);
}

ssize_t u32_array_read(file *f, char __user *buf, size_t len, loff_t *pos) {
  const char *text = static_cast<const char *>(f->private_data);
  // The length comes from the text each time, so the read stops at the snapshot's terminator
  // rather than at the allocated size.
  return simple_read_from_buffer(buf, len, pos, text, strlen(text));
}

int u32_array_release(inode *, file *f) {
  // Frees the snapshot allocated in u32_array_open.
  kfree(f->private_data);
  return 0;
}

const file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};

int debugfs_show_regset32(seq_file *s, void *) {
  auto *regset = static_cast<debugfs_regset32 *>(s->private_);
  // An empty prefix is used, so lines start with the register name.
  debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
  return 0;
}

int debugfs_open_regset32(inode *ino, file *f) {
  return single_open(f, debugfs_show_regset32, ino->i_private);
}

const file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_open_regset32,
    .release = single_release,
};

struct debugfs_devm_entry {
  int (*read)(seq_file *s, void *data);
  device *dev;
};

// The device becomes the seq_file's private data, which reaches the owner's read function as its
// data argument.
int debugfs_devm_entry_open(inode *ino, file *f) {
  auto *entry = static_cast<debugfs_devm_entry *>(ino->i_private);
  return single_open(f, entry->read, entry->dev);
}

const file_operations debugfs_devm_entry_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_devm_entry_open,
    .release = single_release,
};

}  // namespace

// Reads give end of file and writes are swallowed, so the file looks usable but holds nothing.
const file_operations debugfs_noop_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

// Only open is set; the rest of the proxy is built per open from the owner's table.
const file_operations debugfs_full_proxy_file_operations = {
    .open = full_proxy_open,
};

const file_operations debugfs_open_proxy_file_operations = {
    .open = open_proxy_open,
};

// The attribute read is done under the read section; a removed file gives -EIO.
ssize_t debugfs_attr_read(file *f, char __user *buf, size_t len, loff_t *ppos) {
  int idx;
  ssize_t r = debugfs_use_file_start(f_dentry(f), &idx);
  if (likely(!r)) r = simple_attr_read(f, buf, len, ppos);
  debugfs_use_file_finish(idx);
  return r;
}

ssize_t debugfs_attr_write(file *f, const char __user *buf, size_t len, loff_t *ppos) {
  int idx;
  ssize_t r = debugfs_use_file_start(f_dentry(f), &idx);
  if (likely(!r)) r = simple_attr_write(f, buf, len, ppos);
  debugfs_use_file_finish(idx);
  return r;
}

// Each creator passes its type's three tables to debugfs_create_mode_unsafe; the value pointer is
// dereferenced by the get and set routines at each access, so it must outlive the file.
dentry *debugfs_create_u8(const char *name, u16 mode, dentry *parent, u8 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_u8, &fops_u8_ro, &fops_u8_wo);
}
dentry *debugfs_create_u16(const char *name, u16 mode, dentry *parent, u16 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_u16, &fops_u16_ro, &fops_u16_wo);
}
dentry *debugfs_create_u32(const char *name, u16 mode, dentry *parent, u32 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_u32, &fops_u32_ro, &fops_u32_wo);
}
dentry *debugfs_create_u64(const char *name, u16 mode, dentry *parent, u64 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_u64, &fops_u64_ro, &fops_u64_wo);
}
dentry *debugfs_create_ulong(const char *name, u16 mode, dentry *parent, unsigned long *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_ulong, &fops_ulong_ro,
                                    &fops_ulong_wo);
}
dentry *debugfs_create_x8(const char *name, u16 mode, dentry *parent, u8 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_x8, &fops_x8_ro, &fops_x8_wo);
}
dentry *debugfs_create_x16(const char *name, u16 mode, dentry *parent, u16 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_x16, &fops_x16_ro, &fops_x16_wo);
}
dentry *debugfs_create_x32(const char *name, u16 mode, dentry *parent, u32 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_x32, &fops_x32_ro, &fops_x32_wo);
}
dentry *debugfs_create_x64(const char *name, u16 mode, dentry *parent, u64 *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_x64, &fops_x64_ro, &fops_x64_wo);
}
dentry *debugfs_create_size_t(const char *name, u16 mode, dentry *parent, size_t *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_size_t, &fops_size_t_ro,
                                    &fops_size_t_wo);
}
dentry *debugfs_create_atomic_t(const char *name, u16 mode, dentry *parent, atomic_t *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_atomic_t, &fops_atomic_t_ro,
                                    &fops_atomic_t_wo);
}

ssize_t debugfs_read_file_bool(file *f, char __user *user_buf, size_t count, loff_t *ppos) {
  bool val = false;
  int idx;
  int r = debugfs_use_file_start(f_dentry(f), &idx);
  // The flag is copied inside the read section and formatted after leaving it.
  if (likely(!r)) val = *static_cast<bool *>(f->private_data);
  debugfs_use_file_finish(idx);
  if (r) return r;
  char buf[3] = {val ? 'Y' : 'N', '\n', 0};
  // Only "Y\n" or "N\n" is offered, two bytes; the trailing zero is not part of the read.
  return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t debugfs_write_file_bool(file *f, const char __user *user_buf, size_t count, loff_t *) {
  char buf[32];
  // At most 31 bytes are copied, leaving room for the terminator; longer writes still report
  // count, so their tail is dropped.
  size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  if (copy_from_user(buf, user_buf, buf_size)) return -EFAULT;
  buf[buf_size] = '\0';
  bool bv;
  // A text that does not parse is ignored.
  if (kstrtobool(buf, &bv) == 0) {
    int idx;
    int r = debugfs_use_file_start(f_dentry(f), &idx);
    if (likely(!r)) *static_cast<bool *>(f->private_data) = bv;
    debugfs_use_file_finish(idx);
    if (r) return r;
  }
  return static_cast<ssize_t>(count);
}

dentry *debugfs_create_bool(const char *name, u16 mode, dentry *parent, bool *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro,
                                    &fops_bool_wo);
}

dentry *debugfs_create_blob(const char *name, u16 mode, dentry *parent,
                            debugfs_blob_wrapper *blob) {
  // No copy is made: the wrapper's data and size are read at every read, so the caller may change
  // them between reads.
  return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}

dentry *debugfs_create_u32_array(const char *name, u16 mode, dentry *parent, u32 *array,
                                 u32 elements) {
  auto *data = static_cast<array_data *>(kmalloc(sizeof(array_data), GFP_KERNEL));
  if (!data) return nullptr;
  // The array is referenced, not copied, and is formatted again at each open.
  data->array = array;
  data->elements = elements;
  dentry *d = debugfs_create_file_unsafe(name, mode, parent, data, &u32_array_fops);
  if (!d) {
    // Creation failed, so the record is not owned by any inode and is freed here.
    kfree(data);
    return nullptr;
  }
  // The record goes with the file's node.
  d_inode(d)->i_op = &debugfs_owned_private_inode_operations;
  return d;
}

void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void *base,
                          const char *prefix) {
  for (int i = 0; i < nregs; i++, regs++) {
    // A null prefix is allowed and prints nothing.
    if (prefix) seq_printf(s, "%s", prefix);
    seq_printf(s, "%s = 0x%08x\n", regs->name,
               ioread32(static_cast<char *>(base) + regs->offset));
    // Stops once the seq buffer has overflowed, since further lines would be discarded.
    if (seq_has_overflowed(s)) break;
  }
}

dentry *debugfs_create_regset32(const char *name, u16 mode, dentry *parent,
                                debugfs_regset32 *regset) {
  return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data)) {
  // An error pointer for the parent yields -ENOENT without allocating anything.
  if (IS_ERR(parent)) return ERR_PTR<dentry>(-ENOENT);
  // devm_kzalloc ties the entry's lifetime to the device, so the caller never frees it.
  auto *entry = static_cast<debugfs_devm_entry *>(devm_kzalloc(dev, sizeof(debugfs_devm_entry), GFP_KERNEL));
  if (!entry) return ERR_PTR<dentry>(-ENOMEM);
  entry->read = read_fn;
  entry->dev = dev;
  // The mode is fixed at 0444, since these files only show text.
  return debugfs_create_file(name, 0444, parent, entry, &debugfs_devm_entry_ops);
}

}  // namespace varnu
