// debugfs: the in-memory filesystem through which any subsystem exports
// debugging files and directories with one call.  Every creator returns
// the new dentry, or null on any failure; a null parent means the debugfs
// root.  Files made with debugfs_create_file are removal-safe: once
// debugfs_remove has returned no operation of the file is running or will
// start.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct dentry;
struct device;
struct file;
struct file_operations;
struct inode;
struct seq_file;
struct srcu_struct;
struct vfsmount;

constexpr u32 DEBUGFS_MAGIC = 0x64626720;

// Files, directories, links and automount points.
dentry *debugfs_create_file(const char *name, u16 mode, dentry *parent, void *data,
                            const file_operations *fops);
dentry *debugfs_create_file_unsafe(const char *name, u16 mode, dentry *parent, void *data,
                                   const file_operations *fops);
dentry *debugfs_create_file_size(const char *name, u16 mode, dentry *parent, void *data,
                                 const file_operations *fops, u64 file_size);
dentry *debugfs_create_dir(const char *name, dentry *parent);
typedef vfsmount *(*debugfs_automount_t)(dentry *, void *);
dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f,
                                 void *data);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *dest);
void debugfs_remove(dentry *d);
void debugfs_remove_recursive(dentry *d);
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir,
                       const char *new_name);
bool debugfs_initialized();

// Removal protection for owners of files made with the _unsafe creator.
extern srcu_struct debugfs_srcu;
int debugfs_use_file_start(const dentry *d, int *srcu_idx);
void debugfs_use_file_finish(int srcu_idx);

extern const file_operations debugfs_noop_file_operations;

// Value files: reading and writing the file reads and writes the variable.
dentry *debugfs_create_u8(const char *name, u16 mode, dentry *parent, u8 *value);
dentry *debugfs_create_u16(const char *name, u16 mode, dentry *parent, u16 *value);
dentry *debugfs_create_u32(const char *name, u16 mode, dentry *parent, u32 *value);
dentry *debugfs_create_u64(const char *name, u16 mode, dentry *parent, u64 *value);
dentry *debugfs_create_ulong(const char *name, u16 mode, dentry *parent, unsigned long *value);
dentry *debugfs_create_x8(const char *name, u16 mode, dentry *parent, u8 *value);
dentry *debugfs_create_x16(const char *name, u16 mode, dentry *parent, u16 *value);
dentry *debugfs_create_x32(const char *name, u16 mode, dentry *parent, u32 *value);
dentry *debugfs_create_x64(const char *name, u16 mode, dentry *parent, u64 *value);
dentry *debugfs_create_size_t(const char *name, u16 mode, dentry *parent, size_t *value);
dentry *debugfs_create_atomic_t(const char *name, u16 mode, dentry *parent, atomic_t *value);
dentry *debugfs_create_bool(const char *name, u16 mode, dentry *parent, bool *value);

struct debugfs_blob_wrapper {
  void *data;
  u32 size;
};
dentry *debugfs_create_blob(const char *name, u16 mode, dentry *parent,
                            debugfs_blob_wrapper *blob);

dentry *debugfs_create_u32_array(const char *name, u16 mode, dentry *parent, u32 *array,
                                 u32 elements);

struct debugfs_reg32 {
  const char *name;
  u32 offset;
};
struct debugfs_regset32 {
  const debugfs_reg32 *regs;
  int nregs;
  void *base;
};
dentry *debugfs_create_regset32(const char *name, u16 mode, dentry *parent,
                                debugfs_regset32 *regset);
void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void *base,
                          const char *prefix);

dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data));

// For owners that build their own value or boolean files.
ssize_t debugfs_attr_read(file *f, char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_attr_write(file *f, const char __user *buf, size_t len, loff_t *ppos);
ssize_t debugfs_read_file_bool(file *f, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t debugfs_write_file_bool(file *f, const char __user *user_buf, size_t count, loff_t *ppos);

}  // namespace varnu
