// Kernfs superblocks: one per (hierarchy, namespace tag), sharing the
// nodes; the directory operations the file-system core calls (lookup,
// revalidation, mkdir/rmdir/rename forwarded to the hierarchy's owner).
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernfs.h>
#include <varnu/libfs.h>
#include <varnu/limits.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/readdir.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "kernfs-internal.h"

namespace varnu {

namespace {

constexpr unsigned KF_LOOKUP_RCU = 0x0040;
constexpr unsigned KF_RENAME_NOREPLACE = 0x1;
// Names up to this long are copied on the stack while a directory is read.
constexpr size_t SHORT_NAME_MAX = 255;

kernfs_sb_info *kernfs_info(super_block *sb) { return static_cast<kernfs_sb_info *>(sb->s_fs_info); }
kernfs_node *dentry_kn(dentry *d) { return static_cast<kernfs_node *>(d->d_fsdata); }
const char *dname(dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }

int kernfs_sop_remount_fs(super_block *sb, int *flags, char *data) {
  kernfs_root *root = kernfs_info(sb)->root;
  kf_syscall_ops *scops = root->syscall_ops;
  if (scops && scops->remount_fs) return scops->remount_fs(root, flags, data);
  return 0;
}

int kernfs_sop_show_options(seq_file *sf, dentry *d) {
  kernfs_root *root = kernfs_root_from_sb(d->d_sb);
  kf_syscall_ops *scops = root->syscall_ops;
  if (scops && scops->show_options) return scops->show_options(sf, root);
  return 0;
}

int kernfs_sop_show_path(seq_file *sf, dentry *d) {
  kernfs_node *node = dentry_kn(d);
  kernfs_root *root = kernfs_root_from_sb(d->d_sb);
  kf_syscall_ops *scops = root->syscall_ops;
  if (scops && scops->show_path) return scops->show_path(sf, node, root);
  seq_dentry(sf, d, " \t\n\\");
  return 0;
}

int kernfs_dop_revalidate(dentry *d, unsigned flags) {
  if (flags & KF_LOOKUP_RCU) return -ECHILD;
  // A negative dentry is never trusted: the name may exist by now.
  if (d_really_is_negative(d)) return 0;
  kernfs_node *kn = dentry_kn(d);
  mutex_lock(&kernfs_mutex);
  bool valid = kernfs_active(kn) && dentry_kn(d->d_parent) == kn->parent && strcmp(dname(d), kn->name) == 0 &&
               !(kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(d->d_sb)->ns != kn->ns);
  mutex_unlock(&kernfs_mutex);
  return valid ? 1 : 0;
}

void kernfs_dop_release(dentry *d) { kernfs_put(dentry_kn(d)); }

dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned) {
  kernfs_node *parent = dentry_kn(d->d_parent);
  const void *ns = nullptr;
  dentry *ret = nullptr;
  mutex_lock(&kernfs_mutex);
  if (kernfs_ns_enabled(parent)) ns = kernfs_info(dir->i_sb)->ns;
  kernfs_node *kn = kernfs_find_ns(parent, dname(d), ns);
  if (kn && kernfs_active(kn)) {
    kernfs_get(kn);
    d->d_fsdata = kn;
    inode *ino = kernfs_get_inode(dir->i_sb, kn);
    ret = ino ? d_splice_alias(ino, d) : ERR_PTR<dentry>(-ENOMEM);
  }
  mutex_unlock(&kernfs_mutex);
  return ret;
}

int kernfs_iop_mkdir(inode *dir, dentry *d, umode_t mode) {
  auto *parent = static_cast<kernfs_node *>(dir->i_private);
  kf_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
  if (!scops || !scops->mkdir) return -EPERM;
  if (!kernfs_get_active(parent)) return -ENODEV;
  int ret = scops->mkdir(parent, dname(d), mode);
  kernfs_put_active(parent);
  return ret;
}

int kernfs_iop_rmdir(inode *, dentry *d) {
  kernfs_node *kn = dentry_kn(d);
  kf_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rmdir) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  int ret = scops->rmdir(kn);
  kernfs_put_active(kn);
  return ret;
}

int kernfs_iop_rename(inode *, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) {
  if (flags) return -EINVAL;
  kernfs_node *kn = dentry_kn(old_dentry);
  auto *new_parent = static_cast<kernfs_node *>(new_dir->i_private);
  kf_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rename) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  if (!kernfs_get_active(new_parent)) {
    kernfs_put_active(kn);
    return -ENODEV;
  }
  int ret = scops->rename(kn, new_parent, dname(new_dentry));
  kernfs_put_active(new_parent);
  kernfs_put_active(kn);
  return ret;
}

int kernfs_dir_fop_release(inode *, file *f) {
  kernfs_put(static_cast<kernfs_node *>(f->private_data));
  return 0;
}

kernfs_node *rb_to_kn(rbtree_node *n) { return n ? container_of(n, kernfs_node, rb) : nullptr; }

kernfs_node *next_in_order(kernfs_node *pos) { return rb_to_kn(rb_next(&pos->rb)); }

// Where a directory read continues: the remembered node when it is still
// the active child at that hash (its reference is dropped either way),
// else where a descent by the hash ends; then forward over children that
// are gone or carry another tag.  Caller holds kernfs_mutex.
kernfs_node *kernfs_dir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
    kernfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash > 1 && hash < INT_MAX) {
    rbtree_node *node = parent->dir.children.node;
    while (node) {
      pos = rb_to_kn(node);
      if (hash < pos->hash)
        node = node->left;
      else if (hash > pos->hash)
        node = node->right;
      else
        break;
    }
  }
  while (pos && (!kernfs_active(pos) || pos->ns != ns)) pos = next_in_order(pos);
  return pos;
}

// The child after the one last emitted.  Caller holds kernfs_mutex.
kernfs_node *kernfs_dir_next_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  pos = kernfs_dir_pos(ns, parent, hash, pos);
  if (pos) {
    do {
      pos = next_in_order(pos);
    } while (pos && (!kernfs_active(pos) || pos->ns != ns));
  }
  return pos;
}

// Positions 0 and 1 are "." and ".."; after them the position is the hash
// of the child emitted last, and the child itself is remembered in the
// open file so that children sharing a hash resume in order.
int kernfs_fop_readdir(file *f, dir_context *ctx) {
  dentry *d = f->f_path.dentry;
  kernfs_node *parent = dentry_kn(d);
  const void *ns = nullptr;

  if (!dir_emit_dots(f, ctx)) return 0;
  mutex_lock(&kernfs_mutex);
  if (kernfs_ns_enabled(parent)) ns = kernfs_info(d->d_sb)->ns;

  for (kernfs_node *pos = kernfs_dir_pos(ns, parent, ctx->pos, static_cast<kernfs_node *>(f->private_data)); pos;
       pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
    unsigned type = pos->mode >> 12;
    u64 ino = pos->ino;
    // The entry is emitted without the mutex, and a rename may free the
    // node's name meanwhile: emit a copy taken under the mutex.
    char short_name[SHORT_NAME_MAX + 1];
    size_t len = strlen(pos->name);
    char *name = short_name;
    if (len > SHORT_NAME_MAX) {
      name = static_cast<char *>(kmemdup(pos->name, len + 1, GFP_KERNEL));
      if (!name) {
        // The previously remembered node's reference is gone already.
        f->private_data = nullptr;
        mutex_unlock(&kernfs_mutex);
        return -ENOMEM;
      }
    } else {
      memcpy(short_name, pos->name, len + 1);
    }

    ctx->pos = pos->hash;
    f->private_data = pos;
    kernfs_get(pos);

    mutex_unlock(&kernfs_mutex);
    bool more = dir_emit(ctx, name, static_cast<int>(len), ino, type);
    if (name != short_name) kfree(name);
    if (!more) return 0;
    mutex_lock(&kernfs_mutex);
  }
  mutex_unlock(&kernfs_mutex);
  f->private_data = nullptr;
  ctx->pos = INT_MAX;
  return 0;
}

// Writes the path from a link's directory to its target into buf (a
// zero-filled page): "../" per level up to the nearest common ancestor,
// then the target's names down from there.  Caller holds kernfs_mutex.
int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *buf) {
  char *s = buf;
  kernfs_node *base = parent;

  while (base->parent) {
    kernfs_node *kn = target->parent;
    while (kn && kn->parent && base != kn) kn = kn->parent;
    if (base == kn) break;
    // Keep room for the terminating NUL.
    if ((s - buf) + 3 >= PATH_MAX_LEN) return -ENAMETOOLONG;
    memcpy(s, "../", 3);
    s += 3;
    base = base->parent;
  }

  long len = 0;
  for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) len += strlen(kn->name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if ((s - buf) + len >= PATH_MAX_LEN) return -ENAMETOOLONG;

  for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
    long slen = static_cast<long>(strlen(kn->name));
    len -= slen;
    memcpy(s + len, kn->name, slen);
    if (len) s[--len] = '/';
  }
  return 0;
}

const char *kernfs_iop_get_link(dentry *d, inode *ino, delayed_call *done) {
  if (!d) return ERR_PTR<const char>(-ECHILD);
  auto *body = static_cast<char *>(kzalloc(PATH_MAX_LEN, GFP_KERNEL));
  if (!body) return ERR_PTR<const char>(-ENOMEM);

  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  mutex_lock(&kernfs_mutex);
  int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
  mutex_unlock(&kernfs_mutex);
  if (error) {
    kfree(body);
    return ERR_PTR<const char>(error);
  }
  set_delayed_call(done, kfree_link, body);
  return body;
}

// The ancestor of child that sits directly below parent (none when the
// chain does not reach parent).
kernfs_node *find_next_ancestor(kernfs_node *child, kernfs_node *parent) {
  if (child == parent) {
    static bool said;
    if (!said) {
      said = true;
      pr_crit("BUG in find_next_ancestor: called with parent == child");
    }
    return nullptr;
  }
  while (child->parent != parent) {
    if (!child->parent) return nullptr;
    child = child->parent;
  }
  return child;
}

// A once-only warning reported at a fixed place of this file.
bool mount_warn_once(bool cond, int line, bool *warned) {
  if (cond && !*warned) {
    *warned = true;
    __warn("fs/kernfs/mount", line, __builtin_return_address(0));
  }
  return cond;
}

int kernfs_test_super(super_block *sb, void *data) {
  kernfs_sb_info *sb_info = kernfs_info(sb);
  auto *info = static_cast<kernfs_sb_info *>(data);
  return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(super_block *sb, void *data) {
  int error = set_anon_super(sb, data);
  if (!error) sb->s_fs_info = data;
  return error;
}

int kernfs_fill_super(super_block *sb, unsigned long magic) {
  kernfs_sb_info *info = kernfs_info(sb);
  info->sb = sb;
  // Files here can neither be run nor act as device nodes.
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = magic;
  sb->s_op = &kernfs_sops;
  sb->s_time_gran = 1;

  mutex_lock(&kernfs_mutex);
  inode *ino = kernfs_get_inode(sb, info->root->kn);
  mutex_unlock(&kernfs_mutex);
  if (!ino) return -ENOMEM;
  dentry *root = d_make_root(ino);
  if (!root) return -ENOMEM;
  kernfs_get(info->root->kn);
  root->d_fsdata = info->root->kn;
  sb->s_root = root;
  sb->s_d_op = &kernfs_dops;
  return 0;
}

}  // namespace

const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

kernfs_node *kernfs_node_from_dentry(dentry *d) {
  if (d->d_sb->s_op == &kernfs_sops) return dentry_kn(d);
  return nullptr;
}

kernfs_root *kernfs_root_from_sb(super_block *sb) {
  if (sb->s_op == &kernfs_sops) return kernfs_info(sb)->root;
  return nullptr;
}

const void *kernfs_super_ns(super_block *sb) { return kernfs_info(sb)->ns; }

dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb) {
  BUG_ON(sb->s_op != &kernfs_sops);
  static bool warned_root, warned_chain;
  dentry *d = dget(sb->s_root);
  kernfs_node *knparent = dentry_kn(d);
  if (mount_warn_once(!knparent, 126, &warned_root)) {
    dput(d);
    return ERR_PTR<dentry>(-EINVAL);
  }
  while (kn != knparent) {
    kernfs_node *next = find_next_ancestor(kn, knparent);
    if (mount_warn_once(!next, 136, &warned_chain)) {
      dput(d);
      return ERR_PTR<dentry>(-EINVAL);
    }
    dentry *child = lookup_one_len_unlocked(next->name, d, static_cast<int>(strlen(next->name)));
    dput(d);
    if (IS_ERR(child)) return child;
    d = child;
    knparent = next;
  }
  return d;
}

dentry *kernfs_mount_ns(fs_type *type, int flags, kernfs_root *root, unsigned long magic, bool *new_sb_created,
                        const void *ns) {
  auto *info = static_cast<kernfs_sb_info *>(kzalloc(sizeof(kernfs_sb_info), GFP_KERNEL));
  if (!info) return ERR_PTR<dentry>(-ENOMEM);
  info->root = root;
  info->ns = ns;
  list_init(&info->node);

  super_block *sb = sget_userns(type, kernfs_test_super, kernfs_set_super, flags, &init_user_ns, info);
  if (IS_ERR(sb) || sb->s_fs_info != info) kfree(info);
  if (IS_ERR(sb)) return ERR_CAST<dentry>(sb);

  if (new_sb_created) *new_sb_created = !sb->s_root;
  if (!sb->s_root) {
    int error = kernfs_fill_super(sb, magic);
    if (error) {
      deactivate_locked_super(sb);
      return ERR_PTR<dentry>(-ENOMEM);
    }
    sb->s_flags |= SB_ACTIVE;
    mutex_lock(&kernfs_mutex);
    list_add(&info->node, &root->supers);
    mutex_unlock(&kernfs_mutex);
  }
  return dget(sb->s_root);
}

void kernfs_kill_sb(super_block *sb) {
  kernfs_sb_info *info = kernfs_info(sb);
  // A superblock whose set-up failed has no root dentry and is on no list.
  kernfs_node *root_kn = sb->s_root ? dentry_kn(sb->s_root) : nullptr;

  mutex_lock(&kernfs_mutex);
  list_del_init(&info->node);
  mutex_unlock(&kernfs_mutex);
  kill_anon_super(sb);
  kfree(info);
  kernfs_put(root_kn);
}

super_block *kernfs_pin_sb(kernfs_root *root, const void *ns) {
  super_block *sb = nullptr;
  mutex_lock(&kernfs_mutex);
  for (kernfs_sb_info *info : list_entries(&root->supers, kernfs_sb_info, node)) {
    if (info->ns == ns) {
      sb = info->sb;
      if (!atomic_inc_not_zero(&info->sb->s_active)) sb = ERR_PTR<super_block>(-EINVAL);
      break;
    }
  }
  mutex_unlock(&kernfs_mutex);
  return sb;
}

}  // namespace varnu
