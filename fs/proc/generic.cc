// The proc entry registry: creation, name resolution, lookups and listings
// of registered directories, inode numbers, and removal with rundown.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/idr.h>
#include <varnu/kernel.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// Every directory's child tree is guarded by this lock. Lookups, listings and name walks take it
// for reading. Inserting and erasing take it for writing.
DEFINE_RWLOCK(proc_subdir_lock);

namespace {

// Pool of inode-number offsets for registered entries. Each id handed out becomes
// PROC_DYNAMIC_FIRST plus that id.
DEFINE_IDA(proc_inum_ida);
// Guards the pool, always taken with interrupts saved. The pool's preallocation runs outside this
// lock.
DEFINE_SPINLOCK(proc_inum_lock);

// The root's name; proc_root's namelen of 5 counts these bytes without the NUL.
char proc_root_name[] = "/proc";

// Names order by length first, then by their bytes.
int proc_match(unsigned len, const char *name, const proc_dir_entry *de) {
  // The length is compared first, so memcmp only ever sees two names of equal length. For example,
  // "ab" against "abc" returns -1 from the lengths alone. Finding and inserting must both use this
  // one order, or the tree search breaks.
  if (len < de->namelen) return -1;
  if (len > de->namelen) return 1;
  return memcmp(name, de->name, len);
}

// The smallest child in this order (shortest name, then bytewise), or null when the directory has
// none.
proc_dir_entry *pde_subdir_first(const proc_dir_entry *dir) {
  rbtree_node *n = rb_first(&dir->subdir);
  return n ? rb_entry(n, proc_dir_entry, subdir_node) : nullptr;
}

// Takes the child itself, not its parent, and steps to the next sibling in its parent's tree.
proc_dir_entry *pde_subdir_next(const proc_dir_entry *dir) {
  rbtree_node *n = rb_next(&dir->subdir_node);
  return n ? rb_entry(n, proc_dir_entry, subdir_node) : nullptr;
}

// Binary descent through the child tree. The name is given by length and need not be
// NUL-terminated, as with a dentry name.
proc_dir_entry *pde_subdir_find(const proc_dir_entry *dir, const char *name, unsigned len) {
  rbtree_node *n = dir->subdir.node;
  while (n) {
    proc_dir_entry *de = rb_entry(n, proc_dir_entry, subdir_node);
    int r = proc_match(len, name, de);
    if (r < 0)
      n = n->left;
    else if (r > 0)
      n = n->right;
    else
      return de;
  }
  return nullptr;
}

// Walks down to an empty link while remembering the last node as the parent to attach under, then
// rebalances. Returns false on an equal name without linking anything.
bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de) {
  rbtree_root *root = &dir->subdir;
  rbtree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    proc_dir_entry *cur = rb_entry(*link, proc_dir_entry, subdir_node);
    int r = proc_match(de->namelen, de->name, cur);
    parent = *link;
    if (r < 0)
      link = &(*link)->left;
    else if (r > 0)
      link = &(*link)->right;
    else
      return false;
  }
  rb_link_node(&de->subdir_node, parent, link);
  rb_insert_color(&de->subdir_node, root);
  return true;
}

// Clearing marks the node as unlinked. proc_readdir_de tests this with rb_empty_node to notice an
// entry removed while it was being emitted.
void pde_subdir_erase(proc_dir_entry *dir, proc_dir_entry *de) {
  rb_erase(&de->subdir_node, &dir->subdir);
  rb_clear_node(&de->subdir_node);
}

// Walks the directories before the last "/" of `name`, from *ret (or the
// root); the caller holds proc_subdir_lock.
int __xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual) {
  const char *cp = name;
  proc_dir_entry *de = *ret ? *ret : &proc_root;
  // Each "/" ends one directory component. For example, "net/dev/x" with *ret null finds "net"
  // under the root, then "dev" under it, and leaves "x" as the residual. A name with no "/"
  // resolves to the start directory with the whole name as the residual.
  for (const char *next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
    unsigned len = static_cast<unsigned>(next - cp);
    de = pde_subdir_find(de, cp, len);
    // A missing directory warns and fails with *ret and *residual left unchanged.
    if (!de) {
      WARN(1, "name '%s'\n", name);
      return -ENOENT;
    }
  }
  *residual = cp;
  *ret = de;
  return 0;
}

// The locked form, for callers that do not already hold proc_subdir_lock.
int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual) {
  read_lock(&proc_subdir_lock);
  int r = __xlate_proc_name(name, ret, residual);
  read_unlock(&proc_subdir_lock);
  return r;
}

// Whether a root-level name would be looked up as a process number
// instead: decimal digits only, no leading zero (except "0" itself), and
// small enough to be one.
bool name_reads_as_number(const char *name, unsigned len) {
  // "0" passes, while "01" or an empty name is never taken as a number.
  if (!len || (len > 1 && name[0] == '0')) return false;
  unsigned n = 0;
  for (unsigned i = 0; i < len; i++) {
    unsigned c = static_cast<unsigned char>(name[i]) - '0';
    if (c > 9) return false;
    // Checked before the multiplication so that n*10+c cannot wrap. Tracing "4294967280": after
    // nine digits n is 429496728, so the tenth digit returns false. "4294967279" still passes.
    if (n >= 429496728u) return false;
    n = n * 10 + c;
  }
  return true;
}

// Builds an unregistered record. It resolves the path, rewrites *parent to the directory found,
// validates the last component, and copies that component inline after the struct. The caller
// fills the operations and then calls register_or_free.
proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode, unsigned nlink) {
  const char *fn;
  if (xlate_proc_name(name, parent, &fn) != 0) return nullptr;
  size_t qlen = strlen(fn);
  // namelen is a u8, hence at most 255 bytes; a trailing "/" yields an empty leaf and lands here.
  if (qlen == 0 || qlen > 255) {
    WARN(1, "name len %u\n", static_cast<unsigned>(qlen));
    return nullptr;
  }
  // A numeric name at the root is refused with a warning.
  if (*parent == &proc_root && name_reads_as_number(fn, static_cast<unsigned>(qlen))) {
    WARN(1, "create '/proc/%s' by hand\n", fn);
    return nullptr;
  }
  // A directory without inode operations, as made by proc_create_mount_point, never gains
  // children.
  if (pde_is_permanent_empty_dir(*parent)) {
    WARN(1, "attempt to add to permanently empty directory");
    return nullptr;
  }
  // One allocation holds the struct and the name bytes. kzalloc leaves data, the operations, size
  // and the use count at zero.
  auto *ent = static_cast<proc_dir_entry *>(kzalloc(sizeof(proc_dir_entry) + qlen + 1, GFP_KERNEL));
  if (!ent) return nullptr;
  ent->name = reinterpret_cast<char *>(ent + 1);
  memcpy(ent->name, fn, qlen + 1);
  ent->namelen = static_cast<u8>(qlen);
  ent->mode = mode;
  ent->nlink = nlink;
  ent->subdir = RB_ROOT_INIT;
  rb_clear_node(&ent->subdir_node);
  // The registry's reference, dropped by pde_put at removal. Lookups, listings and inodes each
  // take their own reference.
  atomic_set(&ent->count, 1);
  spin_lock_init(&ent->pde_unload_lock);
  list_init(&ent->pde_openers);
  ent->uid = (*parent)->uid;
  ent->gid = (*parent)->gid;
  return ent;
}

// The inode number is taken before the write lock and given back on a duplicate name. The record
// is left for the caller to free.
int proc_register(proc_dir_entry *dir, proc_dir_entry *dp) {
  int r = proc_alloc_inum(&dp->low_ino);
  if (r) return r;
  write_lock(&proc_subdir_lock);
  dp->parent = dir;
  if (!pde_subdir_insert(dir, dp)) {
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
    write_unlock(&proc_subdir_lock);
    proc_free_inum(dp->low_ino);
    return -EEXIST;
  }
  write_unlock(&proc_subdir_lock);
  return 0;
}

// Registers a record made by __proc_create, freeing it on failure.
proc_dir_entry *register_or_free(proc_dir_entry *parent, proc_dir_entry *ent) {
  // A producer record in data is not freed here; proc_create_producer frees it when it gets null
  // back.
  if (proc_register(parent, ent) == 0) return ent;
  if (S_ISLNK(ent->mode)) kfree(ent->data);
  kfree(ent);
  return nullptr;
}

// Removal of one entry already taken out of its parent's tree.
void retire_entry(proc_dir_entry *de) {
  // Rundown waits out running operations and releases the remaining openers before the counts
  // change. The nlink decrement undoes the increment made at directory creation.
  proc_entry_rundown(de);
  if (S_ISDIR(de->mode)) de->parent->nlink--;
  // With nlink at 0, proc_getattr stops overriding the inode's link count.
  de->nlink = 0;
}

// Files over the sequential-file machinery: the entry's data is a record
// of the producer (a one-record show function, or sequence operations) and
// the creator's data, which the producer gets as the sequential file's
// private pointer.
struct proc_producer {
  // The creators set exactly one of show and ops.
  int (*show)(seq_file *, void *);
  const seq_operations *ops;
  void *data;
};

// single_open hands rec->data to show as its private pointer.
int proc_single_open(inode *ino, file *f) {
  auto *rec = static_cast<proc_producer *>(PDE_DATA(ino));
  return single_open(f, rec->show, rec->data);
}

int proc_seq_open(inode *ino, file *f) {
  auto *rec = static_cast<proc_producer *>(PDE_DATA(ino));
  int r = seq_open(f, rec->ops);
  // seq_open leaves the seq_file in private_data. The creator's pointer is attached only when the
  // open succeeded.
  if (!r) static_cast<seq_file *>(f->private_data)->private_ = rec->data;
  return r;
}

const file_operations proc_single_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

const file_operations proc_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_seq_open,
    .release = seq_release,
};

// The producer is copied to the heap as the entry's data. pde_put frees it once the entry's fops
// is one of these two tables; on failed creation it is freed here.
proc_dir_entry *proc_create_producer(const char *name, umode_t mode, proc_dir_entry *parent,
                                     const file_operations *fops, const proc_producer &prod) {
  auto *rec = static_cast<proc_producer *>(kmalloc(sizeof(proc_producer), GFP_KERNEL));
  if (!rec) return nullptr;
  *rec = prod;
  proc_dir_entry *p = proc_create_data(name, mode, parent, fops, rec);
  if (!p) kfree(rec);
  return p;
}

}  // namespace

// The root's inode number is fixed rather than taken from the pool. It is its own parent and
// begins with the registry reference of 1.
proc_dir_entry proc_root = {
    .low_ino = PROC_ROOT_INO,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .uid = {},
    .gid = {},
    .size = 0,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .subdir = RB_ROOT_INIT,
    .subdir_node = {},
    .data = nullptr,
    .count = ATOMIC_INIT(1),
    .in_use = ATOMIC_INIT(0),
    .pde_unload_completion = nullptr,
    .pde_openers = LIST_LINK_INIT(proc_root.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED,
    .namelen = 5,
    .name = proc_root_name,
};

// Forgets the inode-number pool and the inode cache (host tests).
void proc_reset_for_test() {
  // Recreating the pool lets numbering restart from the first dynamic number.
  ida_destroy(&proc_inum_ida);
  ida_init(&proc_inum_ida);
  if (proc_inode_cachep) kmem_cache_destroy(proc_inode_cachep);
  proc_inode_cachep = nullptr;
}

// --- Inode numbers ---------------------------------------------------------------------------

int proc_alloc_inum(unsigned int *inum) {
  int i;
  for (;;) {
    // Preallocation may sleep and happens outside the spinlock. -EAGAIN means another caller used
    // up the preallocated node, so the loop tries again.
    if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL)) return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    int r = ida_get_new_above(&proc_inum_ida, 0, &i);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    if (r == -EAGAIN) continue;
    if (r) return r;
    break;
  }
  // PROC_DYNAMIC_FIRST + i must fit in an unsigned int. A larger id goes back to the pool and the
  // call fails with -ENOSPC.
  if (static_cast<unsigned>(i) > ~0u - PROC_DYNAMIC_FIRST) {
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    ida_remove(&proc_inum_ida, i);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    return -ENOSPC;
  }
  *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned>(i);
  return 0;
}

void proc_free_inum(unsigned int inum) {
  unsigned long flags;
  spin_lock_irqsave(&proc_inum_lock, flags);
  // The inverse of the offset added in proc_alloc_inum.
  ida_remove(&proc_inum_ida, static_cast<int>(inum - PROC_DYNAMIC_FIRST));
  spin_unlock_irqrestore(&proc_inum_lock, flags);
}

// --- Creators --------------------------------------------------------------------------------------

bool pde_is_permanent_empty_dir(const proc_dir_entry *de) { return S_ISDIR(de->mode) && !de->proc_iops; }

// Tracing the mode rules: 0 becomes S_IFREG|0444, 0600 becomes S_IFREG|0600, and S_IFDIR warns and
// returns null. proc_get_inode later sends this file's opens through the proc_reg_file_ops
// wrappers to proc_fops.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data) {
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if (WARN_ON(!S_ISREG(mode))) return nullptr;
  if ((mode & 07777) == 0) mode |= 0444;
  proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
  if (!pde) return nullptr;
  pde->proc_fops = proc_fops;
  pde->data = data;
  pde->proc_iops = &proc_file_inode_operations;
  return register_or_free(parent, pde);
}

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data) {
  return proc_create_producer(name, mode, parent, &proc_single_fops, {show, nullptr, data});
}

proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                     const seq_operations *ops, void *data) {
  return proc_create_producer(name, mode, parent, &proc_seq_fops, {nullptr, ops, data});
}

// A new directory starts with two links. The parent's count goes up before registration and comes
// back down on failure, without the subdir lock.
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data) {
  if (mode == 0) mode = 0555;
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
  if (!ent) return nullptr;
  ent->data = data;
  ent->proc_fops = &proc_dir_operations;
  ent->proc_iops = &proc_dir_inode_operations;
  parent->nlink++;
  ent = register_or_free(parent, ent);
  if (!ent) parent->nlink--;
  return ent;
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) {
  return proc_mkdir_data(name, 0, parent, nullptr);
}

// No inode operations are set, so the entry counts as a permanently empty directory. The name may
// include a path, resolved from the root.
proc_dir_entry *proc_create_mount_point(const char *name) {
  proc_dir_entry *parent = nullptr;
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
  if (!ent) return nullptr;
  parent->nlink++;
  ent = register_or_free(parent, ent);
  if (!ent) parent->nlink--;
  return ent;
}

// The target is copied including its NUL, and the size is its length without it. For example,
// "self/net" gives size 8.
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest) {
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
  if (!ent) return nullptr;
  size_t len = strlen(dest);
  ent->data = kmalloc(len + 1, GFP_KERNEL);
  if (!ent->data) {
    kfree(ent);
    return nullptr;
  }
  memcpy(ent->data, dest, len + 1);
  ent->size = static_cast<loff_t>(len);
  ent->proc_iops = &proc_link_inode_operations;
  return register_or_free(parent, ent);
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

// proc_notify_change calls this to mirror a chown into the entry, so later inodes inherit it.
void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid) {
  de->uid = uid;
  de->gid = gid;
}

// --- References and removal -----------------------------------------------------------------------------

void pde_put(proc_dir_entry *de) {
  // Only the last reference frees. It releases the inode number, the owned symlink string or
  // producer record, and the record with its inline name.
  if (!atomic_dec_and_test(&de->count)) return;
  proc_free_inum(de->low_ino);
  if (S_ISLNK(de->mode)) kfree(de->data);
  if (de->proc_fops == &proc_single_fops || de->proc_fops == &proc_seq_fops) kfree(de->data);
  kfree(de);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  proc_dir_entry *de = nullptr;
  write_lock(&proc_subdir_lock);
  // The whole path walk and unlink happen under the write lock, so no lookup can find the entry
  // afterwards.
  if (__xlate_proc_name(name, &parent, &fn) != 0) {
    write_unlock(&proc_subdir_lock);
    return;
  }
  de = pde_subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
  if (de) pde_subdir_erase(parent, de);
  write_unlock(&proc_subdir_lock);
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }
  // Rundown may wait, so it runs only after the lock is dropped.
  retire_entry(de);
  // Children are not removed; they stay linked under the retired entry, and the warning names the
  // first of them.
  if (proc_dir_entry *child = pde_subdir_first(de))
    WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
         de->parent->name, de->name, child->name);
  // Drops the registry reference. The record lives on while inodes or listings still hold theirs.
  pde_put(de);
}

// Depth-first teardown. It repeatedly unlinks the first child and descends into it until a leaf is
// reached. It then retires the leaf outside the lock and climbs back to the parent. For example, A
// containing B containing C retires C, then B, then A.
int remove_proc_subtree(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  write_lock(&proc_subdir_lock);
  if (__xlate_proc_name(name, &parent, &fn) != 0) {
    write_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  proc_dir_entry *root = pde_subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
  if (!root) {
    write_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  pde_subdir_erase(parent, root);
  proc_dir_entry *de = root;
  for (;;) {
    if (proc_dir_entry *next = pde_subdir_first(de)) {
      pde_subdir_erase(de, next);
      de = next;
      continue;
    }
    write_unlock(&proc_subdir_lock);
    // The parent is read before pde_put, which may free de.
    proc_dir_entry *up = de->parent;
    retire_entry(de);
    pde_put(de);
    if (de == root) break;
    write_lock(&proc_subdir_lock);
    de = up;
  }
  return 0;
}

// Null is ignored. The entry is found again by its name under its recorded parent.
void proc_remove(proc_dir_entry *de) {
  if (de) remove_proc_subtree(de->name, de->parent);
}

// --- Entries behind inodes --------------------------------------------------------------------------------

proc_dir_entry *PDE(const inode *ino) { return PROC_I(ino)->pde; }
void *PDE_DATA(const inode *ino) { return PDE(ino)->data; }
// Data of the directory containing the entry, such as the value given to proc_mkdir_data.
void *proc_get_parent_data(const inode *ino) { return PDE(ino)->parent->data; }

// --- Lookup and listing ---------------------------------------------------------------------------------------

dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *d) {
  // The reference taken under the lock keeps the entry alive after unlocking. proc_get_inode takes
  // it over, dropping it itself on failure. Success returns null with the dentry attached.
  read_lock(&proc_subdir_lock);
  de = pde_subdir_find(de, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
  if (de) {
    pde_get(de);
    read_unlock(&proc_subdir_lock);
    inode *ino = proc_get_inode(dir->i_sb, de);
    if (!ino) return ERR_PTR<dentry>(-ENOMEM);
    d_set_d_op(d, &simple_dentry_operations);
    d_add(d, ino);
    return nullptr;
  }
  read_unlock(&proc_subdir_lock);
  return ERR_PTR<dentry>(-ENOENT);
}

dentry *proc_lookup(inode *dir, dentry *d, unsigned int) { return proc_lookup_de(PDE(dir), dir, d); }

int proc_readdir_de(proc_dir_entry *de, file *f, dir_context *ctx) {
  if (!dir_emit_dots(f, ctx)) return 0;
  // Positions 0 and 1 are the dots, and child k sits at position k+2. For example, pos 5 skips
  // three children and resumes at the fourth in tree order.
  loff_t i = ctx->pos - 2;
  read_lock(&proc_subdir_lock);
  de = pde_subdir_first(de);
  for (;;) {
    if (!de) {
      read_unlock(&proc_subdir_lock);
      return 0;
    }
    if (!i) break;
    de = pde_subdir_next(de);
    i--;
  }
  do {
    // The reference keeps the record alive while dir_emit runs without the lock.
    pde_get(de);
    read_unlock(&proc_subdir_lock);
    // Shifting the mode right by 12 leaves the file-type bits as the directory entry's type.
    if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
      pde_put(de);
      return 0;
    }
    read_lock(&proc_subdir_lock);
    // Advanced only after a successful emit, so a stopped listing resumes just after this entry.
    ctx->pos++;
    // An entry removed while it was being emitted is no longer linked:
    // the rest of the listing resumes from the position next time.
    proc_dir_entry *next = rb_empty_node(&de->subdir_node) ? nullptr : pde_subdir_next(de);
    // Both values are read under the re-taken lock and before pde_put, which may free de.
    bool unlinked = rb_empty_node(&de->subdir_node);
    pde_put(de);
    if (unlinked) {
      read_unlock(&proc_subdir_lock);
      return 0;
    }
    de = next;
  } while (de);
  read_unlock(&proc_subdir_lock);
  return 1;
}

int proc_readdir(file *f, dir_context *ctx) { return proc_readdir_de(PDE(file_inode(f)), f, ctx); }

// --- Attributes ------------------------------------------------------------------------------------------------------

int proc_notify_change(dentry *d, iattr *attr) {
  inode *ino = d_inode(d);
  proc_dir_entry *de = PDE(ino);
  // Once the change is accepted, the new owner and mode are copied back into the entry, which
  // proc_get_inode uses for later inodes.
  int error = setattr_prepare(d, attr);
  if (error) return error;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, I_DIRTY);
  proc_set_user(de, ino->i_uid, ino->i_gid);
  de->mode = ino->i_mode;
  return 0;
}

int proc_getattr(const path *p, struct kstat *stat, u32, unsigned int) {
  inode *ino = d_inode(p->dentry);
  proc_dir_entry *de = PDE(ino);
  // The entry's live link count, changed by directory creation and removal, replaces the inode's.
  if (de && de->nlink) set_nlink(ino, de->nlink);
  generic_fillattr(ino, stat);
  return 0;
}

const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

// Regular files get only setattr here; their reading goes through the file operations.
const inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

const inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
};

}  // namespace varnu
