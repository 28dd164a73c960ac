// The per-process part of /proc: one directory per thread group, named by
// its number, and below it task/ with one directory per thread.  Nothing is
// stored: every inode and dentry is made on demand from the live task,
// bound to the task's pid record and checked again on every use, so the
// entries of a process that has gone fail their revalidation and leave the
// dentry cache.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/gfp.h>
#include <varnu/libfs.h>
#include <varnu/mm_struct.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/readdir.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "../mount.h"
#include "internal.h"

namespace varnu {

namespace {

// Positions of the root directory: "self", "thread-self", then process N
// at N + TGID_OFFSET, up to the end.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;
// Serves /proc's process and thread directories by building inodes from the row tables
// tgid_base_stuff and tid_base_stuff, each inode bound to a pid record through
// proc_pid_make_inode. Lookup and readdir both go through the instantiate callbacks, and readdir
// uses proc_fill_cache so that a listed name and a later lookup share one dentry. Every such
// dentry carries pid_dentry_operations, whose revalidate refreshes the owner from the task's
// credentials and dumpability and fails once the task is gone. set_proc_pid_nlink must run before
// any directory is instantiated, because the link counts it computes are zero until then. With
// these offsets, process N sits at readdir position N + 258, after "self" at 256 and "thread-self"
// at 257.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr loff_t PID_MAX_ENTRY = TGID_OFFSET + PID_MAX_LIMIT;
// Room for "%d" of any number and its NUL.
constexpr int PROC_NUMBUF = 13;

// Link counts given to process and thread directories, filled in by set_proc_pid_nlink as 2 plus
// the directory rows of each table.
u8 nlink_tgid;
u8 nlink_tid;

// Sets only the name and length and leaves the hash zero, so it is only fit for calls such as
// d_hash_and_lookup that hash the name themselves.
qstr make_qstr(const char *name, u32 len) {
  qstr q{};
  q.name = reinterpret_cast<const unsigned char *>(name);
  q.len = len;
  return q;
}

// Whether the caller may see task at the namespace's hidepid level.
bool has_pid_permissions(pid_namespace *pid, task_struct *task, int hide_pid_min) {
  // Below the minimum level nothing is hidden. Members of the namespace's pid_gid see everything,
  // and anyone else needs ptrace read access under filesystem credentials. Callers pass 1 for
  // entering a directory and 2 for stat and listing.
  if (pid->hide_pid < hide_pid_min) return true;
  if (in_group_p(pid->pid_gid)) return true;
  return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

// Reports root unless the mode is exactly a 0555 directory or the task is dumpable. For example, a
// process directory always shows the task's effective ids, while its "status" file shows root once
// the task is no longer dumpable.
void task_dump_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid) {
  kuid_t uid = GLOBAL_ROOT_UID;
  kgid_t gid = GLOBAL_ROOT_GID;
  if (mode == (S_IFDIR | 0555) || task_dumpable(task)) {
    rcu_read_lock();
    // The credentials are read under RCU only long enough to copy the two ids, so no reference to
    // them is kept.
    const cred *c = __task_cred(task);
    uid = c->euid;
    gid = c->egid;
    rcu_read_unlock();
  }
  *ruid = uid;
  *rgid = gid;
}

}  // namespace

// A directory name as a number: decimal digits only, no leading zero but
// for "0" itself, and nothing that would overflow; ~0u when rejected.
unsigned name_to_int(const qstr *qs) {
  const unsigned char *name = qs->name;
  u32 len = qs->len;
  unsigned n = 0;
  // Leading zeros are refused so that each number has exactly one spelling; "0" passes, "007" does
  // not, and an empty name yields 0.
  if (len > 1 && *name == '0') return ~0u;
  while (len-- > 0) {
    // Characters below '0' wrap around to large unsigned values, so the single c > 9 test rejects
    // every non-digit.
    unsigned c = *name++ - '0';
    if (c > 9) return ~0u;
    // This test runs before each digit is added. With 32-bit unsigned, once n reaches 429496728
    // any further digit is refused, so the result can never equal the ~0u marker.
    if (n >= (~0u - 9) / 10) return ~0u;
    n = n * 10 + c;
  }
  return n;
}

// Returns a counted reference or null when no task holds the inode's pid any more; each caller
// must put_task_struct it.
task_struct *get_proc_task(const inode *ino) { return get_pid_task(proc_pid(ino), PIDTYPE_PID); }

// Only asks whether a task still holds the pid, under RCU, without taking a reference.
bool pid_task_alive(struct pid *pid) {
  rcu_read_lock();
  bool alive = pid_task(pid, PIDTYPE_PID) != nullptr;
  rcu_read_unlock();
  return alive;
}

// A task without an mm counts as not dumpable, so its files are reported as owned by root.
bool task_dumpable(task_struct *task) {
  int dumpable = 0;
  task_lock(task);
  if (mm_struct *mm = task->mm) dumpable = get_dumpable(mm);
  task_unlock(task);
  return dumpable == SUID_DUMP_USER;
}

// --- Inodes and dentries ------------------------------------------------------------------------

inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode) {
  // The inode starts as a plain entry with default operations; the instantiate callbacks replace
  // the operations afterwards.
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_mode = mode;
  ino->i_ino = get_next_ino();
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  ino->i_op = &proc_def_inode_operations;
  proc_inode *ei = PROC_I(ino);
  // The inode keeps its own reference to the pid record, not to the task, so an exited task leaves
  // the inode resolving to no task rather than pointing at freed memory.
  ei->pid = get_task_pid(task, PIDTYPE_PID);
  if (!ei->pid) {
    iput(ino);
    return nullptr;
  }
  // Mode 0 means task_dump_owner checks dumpability again, so the ids are set only for a dumpable
  // task and otherwise remain as new_inode left them until the first revalidation.
  if (task_dumpable(task)) task_dump_owner(task, 0, &ino->i_uid, &ino->i_gid);
  return ino;
}

void pid_update_inode(task_struct *task, inode *ino) {
  // Called on every revalidation, so owner changes such as a setuid exec or loss of dumpability
  // show up on the next lookup; set-id bits are cleared from the mode each time.
  task_dump_owner(task, ino->i_mode, &ino->i_uid, &ino->i_gid);
  ino->i_mode &= ~(S_ISUID | S_ISGID);
}

int pid_revalidate(dentry *d, unsigned int flags) {
  // get_proc_task takes references, which an RCU path walk cannot do; -ECHILD makes the walk retry
  // in reference mode.
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  task_struct *task = get_proc_task(ino);
  // Returning 0 marks the dentry invalid, so the VFS drops it and a fresh lookup fails for the
  // vanished process.
  if (!task) return 0;
  pid_update_inode(task, ino);
  put_task_struct(task);
  return 1;
}

int pid_delete_dentry(const dentry *d) {
  // A dead process's dentries are not worth keeping.
  rcu_read_lock();
  bool gone = !pid_task(proc_pid(d_inode(d)), PIDTYPE_PID);
  rcu_read_unlock();
  // A nonzero result drops the dentry at its last dput instead of leaving it cached.
  return gone;
}

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

int pid_getattr(const path *p, struct kstat *stat, u32, unsigned int) {
  inode *ino = d_inode(p->dentry);
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  generic_fillattr(ino, stat);
  // Root ownership is the default, and it remains in place when the task has already exited; in
  // that case 0 is still returned.
  stat->uid = GLOBAL_ROOT_UID;
  stat->gid = GLOBAL_ROOT_GID;
  rcu_read_lock();
  task_struct *task = pid_task(proc_pid(ino), PIDTYPE_PID);
  if (task) {
    if (!has_pid_permissions(ns, task, 2)) {
      rcu_read_unlock();
      // Invisible processes: as if they did not exist.
      return -ENOENT;
    }
    task_dump_owner(task, ino->i_mode, &stat->uid, &stat->gid);
  }
  rcu_read_unlock();
  return 0;
}

int proc_setattr(dentry *d, iattr *attr) {
  inode *ino = d_inode(d);
  // Modes are fixed by the row tables, so any change of mode is refused while owner and time
  // changes are checked by setattr_prepare and then copied.
  if (attr->ia_valid & ATTR_MODE) return -EPERM;
  int error = setattr_prepare(d, attr);
  if (error) return error;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, I_DIRTY);
  return 0;
}

const inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

namespace {

// The hidepid check of a process directory and its task/.
int proc_pid_permission(inode *ino, int mask) {
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  task_struct *task = get_proc_task(ino);
  bool has_perms;
  // A directory whose task is gone answers -ESRCH before any hidepid check.
  if (!task) return -ESRCH;
  has_perms = has_pid_permissions(ns, task, 1);
  put_task_struct(task);
  if (!has_perms) {
    // Level 2 hides the process altogether; level 1 only keeps others out.
    if (ns->hide_pid == 2) return -ENOENT;
    return -EPERM;
  }
  return generic_permission(ino, mask);
}

// Any thread of the same group may read and write a thread's comm.
int proc_tid_comm_permission(inode *ino, int mask) {
  task_struct *task = get_proc_task(ino);
  if (!task) return -ESRCH;
  bool is_same_tgroup = same_thread_group(current, task);
  put_task_struct(task);
  // Readers and writers within the same thread group skip the mode bits entirely; an exec request,
  // or any request from outside the group, goes through generic_permission.
  if (likely(is_same_tgroup && !(mask & MAY_EXEC))) return 0;
  return generic_permission(ino, mask);
}

const inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
};

}  // namespace

// --- Symbolic links of a process ------------------------------------------------------------------

bool proc_fd_access_allowed(inode *ino) {
  // A process's links are followed or read only by those with ptrace read access under filesystem
  // credentials.
  task_struct *task = get_proc_task(ino);
  if (!task) return false;
  bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
  put_task_struct(task);
  return allowed;
}

const char *proc_pid_get_link(dentry *d, inode *ino, delayed_call *) {
  // A null dentry means an RCU path walk; -ECHILD makes it retry in reference mode, where the
  // permission check may sleep.
  if (!d) return ERR_PTR<const char>(-ECHILD);
  if (!proc_fd_access_allowed(ino)) return ERR_PTR<const char>(-EACCES);
  path p;
  int error = PROC_I(ino)->op.proc_pid_link(d, &p);
  if (error) return ERR_PTR<const char>(error);
  // The walk continues at the target path itself rather than at a string, so a null return carries
  // no link text.
  nd_jump_link(&p);
  return nullptr;
}

int proc_pid_readlink(dentry *d, char __user *buffer, int buflen) {
  inode *ino = d_inode(d);
  if (!proc_fd_access_allowed(ino)) return -EACCES;
  path p;
  int error = PROC_I(ino)->op.proc_pid_link(d, &p);
  if (error) return error;
  // d_path fills the buffer from its end, so a page is used as scratch and is freed on every exit
  // after this point.
  char *tmp = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!tmp) {
    path_put(&p);
    return -ENOMEM;
  }
  char *pathname = d_path(&p, tmp, PAGE_SIZE);
  // When d_path fails, the error code itself becomes the return value.
  int len = static_cast<int>(PTR_ERR(pathname));
  if (!IS_ERR(pathname)) {
    // The length runs from the start of the name to the byte before the trailing NUL, so the NUL
    // is never copied. For example, "/tmp" placed at tmp + PAGE_SIZE - 5 gives a length of 4, and
    // the copy is cut to buflen without adding a terminator.
    len = static_cast<int>(tmp + PAGE_SIZE - 1 - pathname);
    if (len > buflen) len = buflen;
    if (copy_to_user(buffer, pathname, static_cast<unsigned long>(len))) len = -EFAULT;
  }
  free_page(reinterpret_cast<unsigned long>(tmp));
  path_put(&p);
  return len;
}

const inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// --- One-shot files ------------------------------------------------------------------------------

namespace {

int proc_single_show(seq_file *m, void *) {
  // single_open stored the inode as the private data, so the row's show callback runs against
  // whichever task holds the inode's pid at read time.
  inode *ino = static_cast<inode *>(m->private_);
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  struct pid *pid = proc_pid(ino);
  task_struct *task = get_pid_task(pid, PIDTYPE_PID);
  if (!task) return -ESRCH;
  int ret = PROC_I(ino)->op.proc_show(m, ns, pid, task);
  put_task_struct(task);
  return ret;
}

// Each open formats the whole file once through proc_single_show, and seq_read serves reads and
// seeks from that output.
int proc_single_open(inode *ino, file *f) { return single_open(f, proc_single_show, ino); }

}  // namespace

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// --- Listing helpers ---------------------------------------------------------------------------------

bool proc_fill_cache(file *f, dir_context *ctx, const char *name, int len, instantiate_t instantiate,
                     task_struct *task, const void *ptr) {
  // Emits one name, using the cached dentry's inode number and type when it can. Inode number 1
  // and DT_UNKNOWN are the fallback when no inode can be had. The return value is dir_emit's, and
  // false means the buffer is full, so the caller must stop without advancing its position.
  dentry *dir = f->f_path.dentry;
  qstr qname = make_qstr(name, static_cast<u32>(len));
  u64 ino = 1;
  unsigned type = DT_UNKNOWN;
  dentry *child = d_hash_and_lookup(dir, &qname);
  // An error from the hash lookup is treated like a miss and leads to a fresh allocation.
  if (IS_ERR(child)) child = nullptr;
  if (!child) {
    // The queue lives on this stack, which is why d_lookup_done runs before returning whenever
    // this call is the one doing the lookup.
    waitqueue_head wq;
    init_waitqueue_head(&wq);
    child = d_alloc_parallel(dir, &qname, &wq);
    // If the dentry cannot be allocated, the name is still listed with the fallback number and
    // type.
    if (IS_ERR(child)) return dir_emit(ctx, name, len, ino, type);
    // Only the caller that started the parallel lookup instantiates; any other caller gets a
    // dentry that is already complete.
    if (d_in_lookup(child)) {
      int err = instantiate(d_inode(dir), child, task, ptr);
      d_lookup_done(child);
      if (err < 0) {
        dput(child);
        return dir_emit(ctx, name, len, ino, type);
      }
    }
  }
  if (inode *i = d_inode(child)) {
    ino = i->i_ino;
    // The file type bits shifted down by 12 equal the DT_ codes, for example a directory's 0040000
    // becomes 4, which is DT_DIR.
    type = i->i_mode >> 12;
  }
  dput(child);
  return dir_emit(ctx, name, len, ino, type);
}

// --- Table directories -------------------------------------------------------------------------------

namespace {

int proc_pident_instantiate(inode *dir, dentry *d, task_struct *task, const void *ptr) {
  auto *p = static_cast<const pident_row *>(ptr);
  inode *ino = proc_pid_make_inode(dir->i_sb, task, p->mode);
  if (!ino) return -ENOENT;
  proc_inode *ei = PROC_I(ino);
  // Directory rows get 2 links for "." and the parent entry; non-directories keep the count that
  // new_inode gave them.
  if (S_ISDIR(ino->i_mode)) set_nlink(ino, 2);
  if (p->iop) ino->i_op = p->iop;
  if (p->fop) ino->i_fop = p->fop;
  // The tables set at most one of the two callbacks per row, and a link callback takes precedence.
  if (p->proc_pid_link)
    ei->op.proc_pid_link = p->proc_pid_link;
  else if (p->proc_show)
    ei->op.proc_show = p->proc_show;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  // The check runs right after d_add, so a task that died during instantiation is noticed and the
  // owner fields are set from live credentials.
  if (pid_revalidate(d, 0)) return 0;
  return -ENOENT;
}

dentry *proc_pident_lookup(inode *dir, dentry *d, const pident_row *ents, unsigned nents) {
  task_struct *task = get_proc_task(dir);
  int error = -ENOENT;
  if (!task) return ERR_PTR<dentry>(error);
  // Linear scan in table order, comparing lengths first so that memcmp only runs on names of equal
  // size.
  for (const pident_row *p = ents, *last = ents + nents; p < last; p++) {
    if (p->len != d->d_name.len) continue;
    if (!memcmp(d->d_name.name, p->name, p->len)) {
      error = proc_pident_instantiate(dir, d, task, p);
      break;
    }
  }
  put_task_struct(task);
  // ERR_PTR of 0 is a null dentry, which tells the VFS that d itself was used; a name matching no
  // row gives -ENOENT.
  return ERR_PTR<dentry>(error);
}

int proc_pident_readdir(file *f, dir_context *ctx, const pident_row *ents, unsigned nents) {
  task_struct *task = get_proc_task(file_inode(f));
  if (!task) return -ENOENT;
  if (!dir_emit_dots(f, ctx)) goto out;
  // Positions 0 and 1 are the dot entries, and row i sits at position i + 2; with the 29 process
  // rows, position 31 or more means everything has been listed.
  if (ctx->pos >= static_cast<loff_t>(nents) + 2) goto out;
  for (const pident_row *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
    // Stopping here leaves ctx->pos on the row that did not fit, so the next call starts with it.
    if (!proc_fill_cache(f, ctx, p->name, static_cast<int>(p->len), proc_pident_instantiate, task, p)) break;
    ctx->pos++;
  }
out:
  put_task_struct(task);
  // An early stop still returns 0, because the position already records how far the listing got.
  return 0;
}

// Counts characters up to the NUL at compile time, so each row's length always matches its name.
constexpr u32 len_of(const char *s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}

// The row fields are name, length, mode, inode operations, file operations, link callback and show
// callback, in that order; each helper adds the type bits to the given permissions.
constexpr pident_row DIR(const char *name, umode_t mode, const inode_operations *iop, const file_operations *fop) {
  return {name, len_of(name), static_cast<umode_t>(S_IFDIR | mode), iop, fop, nullptr, nullptr};
}
constexpr pident_row REG(const char *name, umode_t mode, const file_operations *fop) {
  return {name, len_of(name), static_cast<umode_t>(S_IFREG | mode), nullptr, fop, nullptr, nullptr};
}
constexpr pident_row ONE(const char *name, umode_t mode,
                         int (*show)(seq_file *, pid_namespace *, struct pid *, task_struct *)) {
  return {name, len_of(name), static_cast<umode_t>(S_IFREG | mode), nullptr, &proc_single_file_operations, nullptr,
          show};
}
// Link rows are always 0777 and get their behaviour only from proc_pid_link_inode_operations and
// the given callback.
constexpr pident_row LNK(const char *name, int (*get_link)(dentry *, path *)) {
  return {name,    len_of(name), static_cast<umode_t>(S_IFLNK | 0777), &proc_pid_link_inode_operations, nullptr,
          get_link, nullptr};
}

extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;

// The rows of the neighbours not built yet (/proc/<pid>/net, the
// out-of-memory and control-group files) are left out; the link counts
// follow the tables as built.
const pident_row tgid_base_stuff[] = {
    DIR("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
    DIR("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    REG("environ", 0400, &proc_environ_operations),
    REG("auxv", 0400, &proc_auxv_operations),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0400, proc_pid_personality),
    ONE("limits", 0444, proc_pid_limits),
    REG("comm", 0644, &proc_pid_set_comm_operations),
    ONE("syscall", 0400, proc_pid_syscall),
    REG("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE("stat", 0444, proc_tgid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, &proc_pid_maps_operations),
    REG("mem", 0600, &proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, &proc_mounts_operations),
    REG("mountinfo", 0444, &proc_mountinfo_operations),
    REG("mountstats", 0400, &proc_mountstats_operations),
    REG("clear_refs", 0200, &proc_clear_refs_operations),
    REG("smaps", 0444, &proc_pid_smaps_operations),
    REG("pagemap", 0400, &proc_pagemap_operations),
    ONE("wchan", 0444, proc_pid_wchan),
    REG("coredump_filter", 0644, &proc_coredump_filter_operations),
    REG("timerslack_ns", 0666, &proc_pid_set_timerslack_ns_operations),
};

// Thread rows leave out task/ and a few process-wide files. "comm" is spelled out in full because
// it alone needs proc_tid_comm_inode_operations, which lets sibling threads rename each other.
const pident_row tid_base_stuff[] = {
    DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    REG("environ", 0400, &proc_environ_operations),
    REG("auxv", 0400, &proc_auxv_operations),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0400, proc_pid_personality),
    ONE("limits", 0444, proc_pid_limits),
    {"comm", 4, S_IFREG | 0644, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, nullptr, nullptr},
    ONE("syscall", 0400, proc_pid_syscall),
    REG("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE("stat", 0444, proc_tid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, &proc_tid_maps_operations),
    REG("mem", 0600, &proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, &proc_mounts_operations),
    REG("mountinfo", 0444, &proc_mountinfo_operations),
    REG("clear_refs", 0200, &proc_clear_refs_operations),
    REG("smaps", 0444, &proc_tid_smaps_operations),
    REG("pagemap", 0400, &proc_pagemap_operations),
    ONE("wchan", 0444, proc_pid_wchan),
};

// Element counts taken from the arrays, so adding a row needs no other edit; set_proc_pid_nlink
// recounts the directories at startup.
constexpr unsigned NTGID = sizeof tgid_base_stuff / sizeof tgid_base_stuff[0];
constexpr unsigned NTID = sizeof tid_base_stuff / sizeof tid_base_stuff[0];

dentry *proc_tgid_base_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pident_lookup(dir, d, tgid_base_stuff, NTGID);
}
int proc_tgid_base_readdir(file *f, dir_context *ctx) {
  return proc_pident_readdir(f, ctx, tgid_base_stuff, NTGID);
}
dentry *proc_tid_base_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pident_lookup(dir, d, tid_base_stuff, NTID);
}
int proc_tid_base_readdir(file *f, dir_context *ctx) { return proc_pident_readdir(f, ctx, tid_base_stuff, NTID); }

// Process directories get the hidepid check on entry, and pid_getattr hides them from stat at
// level 2.
const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

// A thread directory follows the plain mode bits.
const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};

// --- Process and thread directories ----------------------------------------------------------------

int proc_pid_instantiate(inode *dir, dentry *d, task_struct *task, const void *) {
  // Process and thread directories are both 0555 directories, so task_dump_owner always reports
  // the task's effective ids for them, whether or not the task is dumpable.
  inode *ino = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | 0555);
  if (!ino) return -ENOENT;
  ino->i_op = &proc_tgid_base_inode_operations;
  ino->i_fop = &proc_tgid_base_operations;
  // Marked immutable, so the VFS refuses changes to the directory such as creating or renaming
  // entries.
  ino->i_flags |= S_IMMUTABLE;
  set_nlink(ino, nlink_tgid);
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  if (pid_revalidate(d, 0)) return 0;
  return -ENOENT;
}

int proc_task_instantiate(inode *dir, dentry *d, task_struct *task, const void *) {
  inode *ino = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | 0555);
  if (!ino) return -ENOENT;
  ino->i_op = &proc_tid_base_inode_operations;
  ino->i_fop = &proc_tid_base_operations;
  ino->i_flags |= S_IMMUTABLE;
  set_nlink(ino, nlink_tid);
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  if (pid_revalidate(d, 0)) return 0;
  return -ENOENT;
}

// The walk over thread groups: the next leader at or above iter.tgid.
struct tgid_iter {
  unsigned int tgid;
  task_struct *task;
};

// Drops the reference on the previous task before searching, and returns with a new reference or
// with task null once no higher pid exists.
tgid_iter next_tgid(pid_namespace *ns, tgid_iter iter) {
  if (iter.task) put_task_struct(iter.task);
  rcu_read_lock();
  for (;;) {
    iter.task = nullptr;
    // find_ge_pid gives the lowest number in the namespace that is at or above tgid. A thread that
    // is not a leader is skipped by moving one past its number and searching again.
    struct pid *pid = find_ge_pid(static_cast<int>(iter.tgid), ns);
    if (!pid) break;
    iter.tgid = static_cast<unsigned>(pid_nr_ns(pid, ns));
    iter.task = pid_task(pid, PIDTYPE_PID);
    // Only thread-group leaders are listed: the pid must be the one the
    // group is known by.
    if (iter.task && iter.task->signal && iter.task->signal->leader_pid == pid) {
      get_task_struct(iter.task);
      break;
    }
    iter.tgid += 1;
  }
  rcu_read_unlock();
  return iter;
}

// task/: the threads of the directory's group.
dentry *proc_task_lookup(inode *dir, dentry *d, unsigned int) {
  int result = -ENOENT;
  task_struct *leader = get_proc_task(dir);
  if (!leader) return ERR_PTR<dentry>(result);
  // Only a well-formed number names a thread, and it must belong to the same group as the
  // directory's task; anything else stays -ENOENT.
  unsigned tid = name_to_int(&d->d_name);
  if (tid != ~0u) {
    pid_namespace *ns = proc_sb_pid_ns(dir->i_sb);
    rcu_read_lock();
    task_struct *task = find_task_by_pid_ns(static_cast<int>(tid), ns);
    if (task) get_task_struct(task);
    rcu_read_unlock();
    if (task) {
      if (same_thread_group(leader, task)) result = proc_task_instantiate(dir, d, task, nullptr);
      put_task_struct(task);
    }
  }
  put_task_struct(leader);
  return ERR_PTR<dentry>(result);
}

// The thread at position nr of the group, or the one the last call could
// not emit (tid) when it still belongs to the group.
task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, pid_namespace *ns) {
  task_struct *pos = nullptr, *task;
  loff_t nr = f_pos;
  // Positions beyond the unsigned range cannot name a thread.
  if (nr != static_cast<unsigned>(nr)) return nullptr;
  rcu_read_lock();
  task = pid_task(pid, PIDTYPE_PID);
  if (!task) goto fail;
  // The thread remembered from the last call is reused only if the position is past the first
  // thread and that thread still belongs to the group, so the listing resumes at the same name
  // even when threads before it have exited.
  if (tid && nr) {
    pos = find_task_by_pid_ns(tid, ns);
    if (pos && same_thread_group(pos, task)) goto found;
  }
  pos = nullptr;
  // Walks nr steps from the leader. For example, nr = 2 gives the third thread in group order, and
  // coming back around to the leader means the group shrank during the walk.
  if (nr >= task->signal->nr_threads) goto fail;
  pos = task = task->group_leader;
  while (nr-- > 0) {
    pos = next_thread(pos);
    if (pos == task) {
      pos = nullptr;
      goto fail;
    }
  }
found:
  get_task_struct(pos);
fail:
  rcu_read_unlock();
  return pos;
}

task_struct *next_tid(task_struct *start) {
  task_struct *pos = nullptr;
  rcu_read_lock();
  // If start has already exited, its place in the thread list can no longer be trusted, so the
  // listing ends.
  if (pid_alive(start)) {
    pos = next_thread(start);
    // The thread list is circular, so reaching the leader again means every thread has been
    // visited.
    if (thread_group_leader(pos))
      pos = nullptr;
    else
      get_task_struct(pos);
  }
  rcu_read_unlock();
  // The caller's reference on start is always consumed, whichever result is returned.
  put_task_struct(start);
  return pos;
}

int proc_task_readdir(file *f, dir_context *ctx) {
  inode *ino = file_inode(f);
  if (!pid_task_alive(proc_pid(ino))) return -ENOENT;
  if (!dir_emit_dots(f, ctx)) return 0;
  // The thread the previous call could not emit.
  int tid = static_cast<int>(f->f_version);
  pid_namespace *ns = proc_sb_pid_ns(ino->i_sb);
  f->f_version = 0;
  // Position p maps to thread p - 2 after the dot entries. ctx->pos advances only after a
  // successful emit, because the increment runs together with next_tid.
  for (task_struct *task = first_tid(proc_pid(ino), tid, ctx->pos - 2, ns); task; task = next_tid(task), ctx->pos++) {
    char name[PROC_NUMBUF];
    tid = task_pid_nr_ns(task, ns);
    int len = snprintf(name, sizeof name, "%d", tid);
    if (!proc_fill_cache(f, ctx, name, len, proc_task_instantiate, task, nullptr)) {
      // Returning this thread first next time keeps the listing steady
      // while threads come and go.
      f->f_version = static_cast<u64>(tid);
      // The loop's next_tid did not run for this thread, so its reference is released here.
      put_task_struct(task);
      break;
    }
  }
  return 0;
}

int proc_task_getattr(const path *p, struct kstat *stat, u32, unsigned int) {
  inode *ino = d_inode(p->dentry);
  task_struct *task = get_proc_task(ino);
  generic_fillattr(ino, stat);
  if (task) {
    // The link count of task/ is its base count plus one per thread; for example, a task/ made
    // from its 0555 row with 2 links and a group of 3 threads reports 5.
    stat->nlink += static_cast<unsigned>(task->signal->nr_threads);
    put_task_struct(task);
  }
  return 0;
}

}  // namespace

namespace {

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

}  // namespace

// --- The /proc root's part -------------------------------------------------------------------------

dentry *proc_pid_lookup(inode *dir, dentry *d, unsigned int) {
  int result = -ENOENT;
  // Any task number visible in the namespace opens a directory, and a malformed name fails before
  // any search.
  unsigned tgid = name_to_int(&d->d_name);
  if (tgid == ~0u) return ERR_PTR<dentry>(result);
  pid_namespace *ns = proc_sb_pid_ns(dir->i_sb);
  rcu_read_lock();
  task_struct *task = find_task_by_pid_ns(static_cast<int>(tgid), ns);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  if (!task) return ERR_PTR<dentry>(result);
  result = proc_pid_instantiate(dir, d, task, nullptr);
  put_task_struct(task);
  // A zero result becomes a null dentry, which means d was filled in.
  return result ? ERR_PTR<dentry>(result) : nullptr;
}

int proc_pid_readdir(file *f, dir_context *ctx) {
  pid_namespace *ns = proc_sb_pid_ns(file_inode(f)->i_sb);
  loff_t pos = ctx->pos;
  // Once the end position has been reached, later calls return at once.
  if (pos >= PID_MAX_ENTRY) return 0;
  if (pos == FIRST_PROCESS_ENTRY) {
    inode *ino = d_inode(ns->proc_self);
    if (!dir_emit(ctx, "self", 4, ino->i_ino, DT_LNK)) return 0;
    ctx->pos = pos = pos + 1;
  }
  if (pos == FIRST_PROCESS_ENTRY + 1) {
    inode *ino = d_inode(ns->proc_thread_self);
    if (!dir_emit(ctx, "thread-self", 11, ino->i_ino, DT_LNK)) return 0;
    ctx->pos = pos = pos + 1;
  }
  // Resumes at the tgid encoded in the position; after the two links, position 258 starts the scan
  // at number 0.
  tgid_iter iter{static_cast<unsigned>(pos - TGID_OFFSET), nullptr};
  for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
    _cond_resched();
    // Processes hidden at hidepid level 2 are skipped without touching the position, and the
    // loop's next_tgid drops their reference.
    if (!has_pid_permissions(ns, iter.task, 2)) continue;
    char name[PROC_NUMBUF];
    int len = snprintf(name, sizeof name, "%u", iter.tgid);
    // The position is set before emitting, so a name that does not fit is retried first on the
    // next call.
    ctx->pos = iter.tgid + TGID_OFFSET;
    if (!proc_fill_cache(f, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
      put_task_struct(iter.task);
      return 0;
    }
  }
  // Reached only after every process has been listed, which makes the next call return at the
  // limit check.
  ctx->pos = PID_MAX_ENTRY;
  return 0;
}

void set_proc_pid_nlink() {
  // Counts directory rows and adds 2 for "." and the parent entry; with the tables as built, this
  // gives 7 for processes and 5 for threads.
  auto dirs = [](const pident_row *rows, unsigned n) {
    unsigned count = 0;
    for (unsigned i = 0; i < n; i++)
      if (S_ISDIR(rows[i].mode)) count++;
    return static_cast<u8>(2 + count);
  };
  nlink_tid = dirs(tid_base_stuff, NTID);
  nlink_tgid = dirs(tgid_base_stuff, NTGID);
}

// The cached dentries of a reaped thread: /proc/<pid> and, for a thread
// that is not its group's leader, /proc/<tgid>/task/<tid>, so a recycled
// number starts afresh.
void proc_flush_task(task_struct *task) {
  struct pid *pid = task_pid(task);
  struct pid *tgid = task_tgid(task);
  if (!pid) return;
  // A pid has one number per namespace level from 0 to level, and each level whose namespace has a
  // proc mount gets its own flush.
  for (unsigned i = 0; i <= pid->level; i++) {
    upid *up = &pid->numbers[i];
    vfsmount *mnt = up->ns ? up->ns->proc_mnt : nullptr;
    if (!mnt) continue;
    char buf[PROC_NUMBUF];
    qstr name = make_qstr(buf, static_cast<u32>(snprintf(buf, sizeof buf, "%d", up->nr)));
    dentry *d = d_hash_and_lookup(mnt->root, &name);
    if (d && !IS_ERR(d)) {
      d_invalidate(d);
      dput(d);
    }
    // A thread that leads its group, or that has no group pid, has no separate task/ entry, so
    // only /proc/<nr> is flushed for it.
    if (!tgid || pid == tgid) continue;
    char tbuf[PROC_NUMBUF];
    name = make_qstr(tbuf, static_cast<u32>(snprintf(tbuf, sizeof tbuf, "%d", tgid->numbers[i].nr)));
    dentry *leader = d_hash_and_lookup(mnt->root, &name);
    if (!leader || IS_ERR(leader)) continue;
    name = make_qstr("task", 4);
    dentry *dir = d_hash_and_lookup(leader, &name);
    if (dir && !IS_ERR(dir)) {
      // buf still holds this level's thread number, so it becomes the name looked up inside the
      // leader's task/ directory.
      name = make_qstr(buf, static_cast<u32>(strlen(buf)));
      d = d_hash_and_lookup(dir, &name);
      if (d && !IS_ERR(d)) {
        d_invalidate(d);
        dput(d);
      }
      dput(dir);
    }
    // Each dentry found along the way is released with dput once its part of the flush is done.
    dput(leader);
  }
}

}  // namespace varnu
