// The proc filesystem type: superblocks per pid namespace, the mount
// options hidepid= and gid=, the /proc root directory that mixes the
// registered entries with one directory per process, and the start-up.
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/parser.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "internal.h"

namespace varnu {

// Inode numbers for /proc/self and /proc/thread-self are taken once at start-up, before any mount,
// and every superblock reuses them.
unsigned int self_inum;
unsigned int thread_self_inum;

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9FA0;
// Positions of the root directory from which the processes are listed.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

enum { Opt_gid, Opt_hidepid, Opt_err };

// match_token gives Opt_err for anything that fits neither pattern; the null pattern ends the
// table.
const pattern_entry proc_tokens[] = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

pid_namespace *sb_pid_ns(const super_block *sb) { return static_cast<pid_namespace *>(sb->s_fs_info); }

// Internal mounts from pid_ns_prepare_proc pass their namespace as data, so data is cleared
// afterwards and is not parsed as options. Other mounts use the caller's active pid namespace.
// mount_ns keys the superblock by that namespace, so mounts of one namespace share it.
dentry *proc_mount(fs_type *type, int flags, const char *, void *data) {
  pid_namespace *ns;
  if (flags & SB_KERNMOUNT) {
    ns = static_cast<pid_namespace *>(data);
    data = nullptr;
  } else {
    ns = task_active_pid_ns(current);
  }
  return mount_ns(type, flags, data, ns, &init_user_ns, proc_fill_super);
}

// The self and thread-self dentries that the namespace holds are released and cleared before the
// superblock goes away, so a later mount can set them again.
void proc_kill_sb(super_block *sb) {
  pid_namespace *ns = sb_pid_ns(sb);
  if (ns->proc_self) dput(ns->proc_self);
  if (ns->proc_thread_self) dput(ns->proc_thread_self);
  ns->proc_self = ns->proc_thread_self = nullptr;
  kill_anon_super(sb);
}

int proc_root_getattr(const path *p, struct kstat *stat, u32, unsigned int) {
  inode *ino = d_inode(p->dentry);
  // The link count is the static entries' count plus one per process. With nlink 3 and 10
  // processes, the root reports 13.
  set_nlink(ino, proc_root.nlink + static_cast<unsigned>(nr_processes()));
  generic_fillattr(ino, stat);
  return 0;
}

void proc_self_init() { proc_alloc_inum(&self_inum); }
void proc_thread_self_init() { proc_alloc_inum(&thread_self_inum); }

}  // namespace

fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// --- Options ------------------------------------------------------------------------------------

// 1 when every option was understood; options before a bad one stay applied.
int proc_parse_options(char *options, pid_namespace *pid) {
  if (!options) return 1;
  char *p;
  while ((p = strsep(&options, ",")) != nullptr) {
    // Empty items, as from ",," or a trailing comma, are ignored.
    if (!*p) continue;
    substring args[MAX_OPT_ARGS] = {};
    int option;
    switch (match_token(p, proc_tokens, args)) {
      case Opt_gid:
        // match_int returns nonzero when the value is not a valid integer, and that fails the
        // whole parse.
        if (match_int(&args[0], &option)) return 0;
        // The number is read in the mounter's user namespace.
        pid->pid_gid = make_kgid(current_user_ns(), static_cast<gid_t>(option));
        break;
      case Opt_hidepid:
        if (match_int(&args[0], &option)) return 0;
        // Only 0, 1 and 2 are accepted, so hidepid=3 is rejected with a message.
        if (option < 0 || option > 2) {
          pr_err("proc: hidepid value must be between 0 and 2.\n");
          return 0;
        }
        pid->hide_pid = option;
        break;
      default:
        pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
        return 0;
    }
  }
  return 1;
}

// The options are stored in the pid namespace, so a remount changes them for every mount that
// shares this superblock. A parse failure becomes -EINVAL.
int proc_remount(super_block *sb, int *, char *data) {
  sync_filesystem(sb);
  return proc_parse_options(data, sb_pid_ns(sb)) ? 0 : -EINVAL;
}

int proc_show_options(seq_file *seq, dentry *root) {
  pid_namespace *ns = sb_pid_ns(root->d_sb);
  // Only settings that differ from the defaults (gid root, hidepid 0) are shown.
  if (!gid_eq(ns->pid_gid, GLOBAL_ROOT_GID)) seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, ns->pid_gid));
  if (ns->hide_pid) seq_printf(seq, ",hidepid=%u", static_cast<unsigned>(ns->hide_pid));
  return 0;
}

// --- Superblock ------------------------------------------------------------------------------------

int proc_fill_super(super_block *s, void *data, int) {
  pid_namespace *ns = sb_pid_ns(s);
  // Options are applied before anything else is set up, so bad options fail the mount at once.
  if (!proc_parse_options(static_cast<char *>(data), ns)) return -EINVAL;
  s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
  s->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_sops;
  s->s_time_gran = 1;
  // (No stacking filesystem exists here, so the largest stacking depth has
  // nothing to record it in.)
  pde_get(&proc_root);
  // The proc_root reference taken just above goes with this root inode.
  inode *root_inode = proc_get_inode(s, &proc_root);
  if (!root_inode) {
    pr_err("proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    pr_err("proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  // /proc/self is made before /proc/thread-self, and the first error stops the setup.
  int ret = proc_setup_self(s);
  if (ret) return ret;
  return proc_setup_thread_self(s);
}

// --- The root directory ---------------------------------------------------------------------------------

dentry *proc_root_lookup(inode *dir, dentry *d, unsigned int flags) {
  // Numeric process directories are tried first; any error falls through to the registered
  // entries.
  dentry *r = proc_pid_lookup(dir, d, flags);
  if (!IS_ERR(r)) return r;
  return proc_lookup(dir, d, flags);
}

int proc_root_readdir(file *f, dir_context *ctx) {
  // Positions below FIRST_PROCESS_ENTRY list the registered entries. A positive result moves on to
  // the processes from position 256. Zero or an error is returned as is, and a later call resumes
  // from ctx->pos.
  if (ctx->pos < FIRST_PROCESS_ENTRY) {
    int error = proc_readdir(f, ctx);
    if (error <= 0) return error;
    ctx->pos = FIRST_PROCESS_ENTRY;
  }
  return proc_pid_readdir(f, ctx);
}

const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

const file_operations proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

// --- Internal mounts of pid namespaces ------------------------------------------------------------------------

int pid_ns_prepare_proc(pid_namespace *ns) {
  // The namespace travels as mount data with the kernel-mount flag, which is how proc_mount finds
  // it.
  vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
  if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
  ns->proc_mnt = mnt;
  return 0;
}

void pid_ns_release_proc(pid_namespace *ns) { kern_unmount(ns->proc_mnt); }

// --- Start-up -------------------------------------------------------------------------------------------------

void proc_root_init() {
  // The inode cache must exist before the filesystem is registered. If registration fails, nothing
  // else below is created.
  proc_init_inodecache();
  set_proc_pid_nlink();
  if (register_filesystem(&proc_fs_type)) return;
  proc_self_init();
  proc_thread_self_init();
  // "mounts" resolves through self, so it names the caller's own mount table.
  proc_symlink("mounts", nullptr, "self/mounts");
  proc_net_init();
  proc_mkdir("sysvipc", nullptr);
  proc_mkdir("fs", nullptr);
  proc_mkdir("driver", nullptr);
  proc_create_mount_point("fs/nfsd");
  proc_tty_init();
  proc_mkdir("bus", nullptr);
  proc_sys_init();
}

}  // namespace varnu
