// The files and links of a process directory: the process's memory seen
// as files (cmdline, environ, auxv, mem), its name, limits, personality,
// current system call and wait channel, its core-dump filter and timer
// slack, and the links to its working directory, root and program.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/gfp.h>
#include <varnu/kallsyms.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/diagnostics.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/bug.h>
#include <varnu/pid.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>
#include <varnu/sscanf.h>
#include <varnu/flex_array.h>
#include <varnu/readdir.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/uaccess.h>
#include <mips/thread_cpu_state.h>

#include "internal.h"
#include "neighbours.h"

namespace varnu {

namespace {

// Each transfer through remote memory is bounded by this size, because every reader and writer
// below stages its data in one page allocated with __get_free_page.
constexpr size_t CHUNK = PAGE_SIZE;

// --- Memory files: environ, auxv, mem ---------------------------------------------------------

}  // namespace

// A structural reference only, so an open file does not keep the
// process's memory alive.
mm_struct *proc_mem_open(inode *ino, unsigned int mode) {
  // The task reference is needed only for the permission check in mm_access; it is dropped as soon
  // as the memory descriptor has been taken.
  task_struct *task = get_proc_task(ino);
  if (!task) return ERR_PTR<mm_struct>(-ESRCH);
  mm_struct *mm = mm_access(task, mode | 8);
  put_task_struct(task);
  // mm_access gives a user reference. Trading it for a structural one keeps the descriptor
  // readable while letting the address space itself be torn down when the process exits. A NULL
  // result, for a task with no memory, is passed through, and later reads then return 0.
  if (!IS_ERR_OR_NULL(mm)) {
    mmgrab(mm);
    mmput(mm);
  }
  return mm;
}

namespace {

int __mem_open(inode *ino, file *f, unsigned int mode) {
  mm_struct *mm = proc_mem_open(ino, mode);
  // A NULL mm counts as success and is stored as is, so reads and writes of such a file return 0.
  if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
  f->private_data = mm;
  return 0;
}

int mem_open(inode *ino, file *f) {
  int ret = __mem_open(ino, f, PTRACE_MODE_ATTACH_FSCREDS);
  // Addresses above 2 GiB are positions too.
  f->f_mode |= FMODE_UNSIGNED_OFFSET;
  return ret;
}

// environ and auxv need only read access, while mem needs attach access because it can also write.
int environ_open(inode *ino, file *f) { return __mem_open(ino, f, PTRACE_MODE_READ_FSCREDS); }
int auxv_open(inode *ino, file *f) { return __mem_open(ino, f, PTRACE_MODE_READ_FSCREDS); }

int mem_release(inode *, file *f) {
  // This drops the structural reference taken in proc_mem_open.
  if (auto *mm = static_cast<mm_struct *>(f->private_data)) mmdrop(mm);
  return 0;
}

ssize_t mem_rw(file *f, char __user *buf, size_t count, loff_t *ppos, bool write) {
  auto *mm = static_cast<mm_struct *>(f->private_data);
  // The file position is used directly as the target virtual address.
  unsigned long addr = static_cast<unsigned long>(*ppos);
  if (!mm) return 0;
  char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  ssize_t copied = 0;
  // If the address space has already been torn down, this returns 0 with the position unchanged.
  if (!mmget_not_zero(mm)) goto free;
  while (count > 0) {
    {
      // Each round moves at most one page. For example, a 10000-byte read with 4096-byte pages
      // takes rounds of 4096, 4096 and 1808 bytes.
      int this_len = static_cast<int>(min(count, CHUNK));
      if (write && copy_from_user(page, buf, static_cast<unsigned long>(this_len))) {
        copied = -EFAULT;
        break;
      }
      // FOLL_FORCE lets this access pages whose protection would refuse it, such as writing into
      // read-only text.
      this_len = access_remote_vm(mm, addr, page, this_len, FOLL_FORCE | (write ? FOLL_WRITE : 0));
      if (this_len <= 0) {
        // A failure is reported as -EIO only when nothing was transferred. Otherwise the byte
        // count done so far is returned, and the next call hits the failing address first.
        if (!copied) copied = -EIO;
        break;
      }
      if (!write && copy_to_user(buf, page, static_cast<unsigned long>(this_len))) {
        copied = -EFAULT;
        break;
      }
      buf += this_len;
      addr += static_cast<unsigned long>(this_len);
      copied += this_len;
      count -= static_cast<size_t>(this_len);
    }
  }
  *ppos = static_cast<loff_t>(addr);
  mmput(mm);
free:
  free_page(reinterpret_cast<unsigned long>(page));
  return copied;
}

ssize_t mem_read(file *f, char __user *buf, size_t count, loff_t *ppos) { return mem_rw(f, buf, count, ppos, false); }
ssize_t mem_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  return mem_rw(f, const_cast<char __user *>(buf), count, ppos, true);
}

loff_t mem_lseek(file *f, loff_t offset, int whence) {
  switch (whence) {
    case 0:
      // Only whence 0 and 1 are accepted, and the position is never checked against a file size,
      // since it is an address. Any other whence gives -EINVAL.
      f->f_pos = offset;
      break;
    case 1:
      f->f_pos += offset;
      break;
    default:
      return -EINVAL;
  }
  return f->f_pos;
}

ssize_t environ_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<mm_struct *>(f->private_data);
  // For environ, the position is an offset inside the environment area rather than an address.
  unsigned long src = static_cast<unsigned long>(*ppos);
  ssize_t ret = 0;
  // An env_end of zero means the area was never set up, so the file reads as empty.
  if (!mm || !mm->env_end) return 0;
  char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  if (!mmget_not_zero(mm)) goto free;
  {
    // The bounds are read once under the map lock and then used unlocked. A concurrent change
    // therefore cannot make one read mix two ranges.
    down_read(&mm->mmap_sem);
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    up_read(&mm->mmap_sem);
    while (count > 0) {
      // This stops at the end of the area, which is end-of-file, without touching memory.
      if (src >= env_end - env_start) break;
      // The length is capped three ways: page, request and remainder. For example, with 100 bytes
      // of environment, src 40 and count 4096, this reads 60 bytes.
      size_t this_len = min(min(CHUNK, count), static_cast<size_t>(env_end - (env_start + src)));
      int retval = access_remote_vm(mm, env_start + src, page, static_cast<int>(this_len), 0);
      if (retval <= 0) {
        // As in mem_rw, an error or zero from the remote read is returned only if nothing was
        // copied yet.
        if (!ret) ret = retval;
        break;
      }
      if (copy_to_user(buf, page, static_cast<unsigned long>(retval))) {
        ret = -EFAULT;
        break;
      }
      ret += retval;
      src += static_cast<unsigned long>(retval);
      buf += retval;
      count -= static_cast<size_t>(retval);
    }
    *ppos = static_cast<loff_t>(src);
    mmput(mm);
  }
free:
  free_page(reinterpret_cast<unsigned long>(page));
  return ret;
}

ssize_t auxv_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<mm_struct *>(f->private_data);
  if (!mm) return 0;
  // The pairs up to and including the terminating one.
  unsigned nwords = 0;
  // WORDS is the capacity of saved_auxv in words. It bounds the scan even when no zero key is
  // present.
  constexpr unsigned WORDS = sizeof mm->saved_auxv / sizeof mm->saved_auxv[0];
  // Entries are key/value pairs, and the scan stops after the pair whose key is zero. For example,
  // for {6, 4096, 0, 0, ...}, nwords becomes 2, key 6 is nonzero, then nwords becomes 4, key 0
  // stops it, and 4 words are returned.
  do {
    nwords += 2;
  } while (nwords < WORDS && mm->saved_auxv[nwords - 2] != 0);
  // simple_read_from_buffer handles the offset and count, so partial and repeated reads of the
  // saved vector work like a regular file.
  return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof mm->saved_auxv[0]);
}

// --- cmdline ----------------------------------------------------------------------------------------------

// Copies up to the first NUL of each chunk of [start + pos, start + len);
// *stop set when the NUL was found.
ssize_t copy_until_nul(mm_struct *mm, char *page, unsigned long start, size_t len, size_t pos, char __user *&buf,
                       size_t &count, bool &stop) {
  // pos is a local offset within [start, start + len), while buf and count are the caller's and
  // advance with each copy. The caller therefore sees exactly how much was consumed.
  ssize_t rv = 0;
  while (count > 0 && pos < len) {
    size_t this_len = min(min(len - pos, count), CHUNK);
    int nr_read = access_remote_vm(mm, start + pos, page, static_cast<int>(this_len), 0);
    if (nr_read <= 0) {
      stop = true;
      // Bytes already copied take precedence over the error. stop is set so the caller does not
      // continue into the next area.
      return rv ? rv : nr_read;
    }
    // Only the bytes before the first NUL in this chunk are copied, and the NUL itself is never
    // passed out.
    size_t n = strnlen(page, static_cast<size_t>(nr_read));
    bool nul = n < static_cast<size_t>(nr_read);
    if (copy_to_user(buf, page, static_cast<unsigned long>(n))) {
      stop = true;
      return -EFAULT;
    }
    buf += n;
    count -= n;
    pos += n;
    rv += static_cast<ssize_t>(n);
    // Finding a NUL ends the string, so no later chunks are read.
    if (nul) {
      stop = true;
      return rv;
    }
  }
  return rv;
}

ssize_t proc_pid_cmdline_read(file *f, char __user *buf, size_t count, loff_t *pos) {
  task_struct *tsk = get_proc_task(file_inode(f));
  size_t p = static_cast<size_t>(*pos);
  ssize_t rv = 0;
  // The task is looked up anew on every read, since this file has no open hook and keeps no state.
  if (!tsk) return -ESRCH;
  mm_struct *mm = get_task_mm(tsk);
  put_task_struct(tsk);
  if (!mm) return 0;
  // A program that has not started yet has no arguments to show.
  if (!mm->env_end) {
    mmput(mm);
    return 0;
  }
  char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!page) {
    mmput(mm);
    return -ENOMEM;
  }
  down_read(&mm->mmap_sem);
  unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
  unsigned long env_start = mm->env_start, env_end = mm->env_end;
  up_read(&mm->mmap_sem);
  size_t len1 = arg_end - arg_start;
  size_t len2 = env_end - env_start;
  // An empty argument area or a negative position reads as end-of-file.
  if (len1 == 0 || *pos < 0) goto out;
  {
    // The last byte of the argument area tells whether the process
    // rewrote its command line.
    char c;
    // This reads the last byte of the argument area, and it decides which of the two formats below
    // is used.
    rv = access_remote_vm(mm, arg_end - 1, &c, 1, 0);
    if (rv <= 0) goto out;
    rv = 0;
    if (c == '\0') {
      // The arguments as they are, NULs and all.
      while (count > 0 && p < len1) {
        size_t this_len = min(min(len1 - p, count), CHUNK);
        int nr_read = access_remote_vm(mm, arg_start + p, page, static_cast<int>(this_len), 0);
        // A negative result is reported even after earlier chunks succeeded, while zero just ends
        // the read with the bytes counted so far.
        if (nr_read < 0) rv = nr_read;
        if (nr_read <= 0) goto out;
        if (copy_to_user(buf, page, static_cast<unsigned long>(nr_read))) {
          rv = -EFAULT;
          goto out;
        }
        p += static_cast<size_t>(nr_read);
        count -= static_cast<size_t>(nr_read);
        buf += nr_read;
        rv += nr_read;
      }
    } else {
      // One string that may run on into the environment, to its NUL.
      bool stop = false;
      // Here, positions 0 to len1-1 map into the argument area and len1 to len1+len2-1 into the
      // environment. For example, with len1 10 and p 4, copying starts at arg_start + 4.
      if (p < len1) {
        ssize_t r = copy_until_nul(mm, page, arg_start, len1, p, buf, count, stop);
        if (r < 0) {
          rv = r;
          goto out;
        }
        rv += r;
        p += static_cast<size_t>(r);
      }
      // This continues into the environment only if no NUL was found in the argument area and the
      // position has reached it. The environment offset is p - len1.
      if (!stop && count > 0 && p >= len1 && p < len1 + len2) {
        ssize_t r = copy_until_nul(mm, page, env_start, len2, p - len1, buf, count, stop);
        if (r < 0) {
          // Bytes already copied from the argument area take precedence over an error from the
          // environment.
          rv = rv ? rv : r;
          goto out;
        }
        rv += r;
      }
    }
  }
out:
  free_page(reinterpret_cast<unsigned long>(page));
  mmput(mm);
  // The position moves only by bytes actually delivered, so an error leaves it unchanged.
  if (rv > 0) *pos += rv;
  return rv;
}

// --- comm -----------------------------------------------------------------------------------------

int comm_show(seq_file *m, void *) {
  inode *ino = static_cast<inode *>(m->private_);
  task_struct *p = get_proc_task(ino);
  if (!p) return -ESRCH;
  // task_lock keeps the name from changing while it is printed.
  task_lock(p);
  seq_printf(m, "%s\n", p->comm);
  task_unlock(p);
  put_task_struct(p);
  return 0;
}

int comm_open(inode *ino, file *f) { return single_open(f, comm_show, ino); }

ssize_t comm_write(file *f, const char __user *buf, size_t count, loff_t *) {
  // The zeroed 16-byte buffer receives at most 15 bytes, so it always ends in a NUL. Longer input
  // is cut short, yet the full count is returned, so the writer sees success.
  char buffer[16] = {};
  size_t n = count > sizeof buffer - 1 ? sizeof buffer - 1 : count;
  if (copy_from_user(buffer, buf, n)) return -EFAULT;
  task_struct *p = get_proc_task(file_inode(f));
  if (!p) return -ESRCH;
  ssize_t ret = static_cast<ssize_t>(count);
  // Only a thread of the same process may rename it; any other writer gets -EINVAL.
  if (same_thread_group(current, p))
    __set_task_comm(p, buffer, false);
  else
    ret = -EINVAL;
  put_task_struct(p);
  return ret;
}

// --- coredump_filter and timerslack_ns --------------------------------------------------------------

constexpr unsigned MMF_DUMP_FILTER_BITS = 9;

ssize_t proc_coredump_filter_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  task_struct *task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  ssize_t ret = 0;
  if (mm) {
    char buffer[13];
    // Only the filter bits are shown, as eight hex digits and a newline. For example, bits 0, 1
    // and 5 set show as 00000023.
    int len = snprintf(buffer, sizeof buffer, "%08lx\n",
                       (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1ul << MMF_DUMP_FILTER_BITS) - 1));
    mmput(mm);
    ret = simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
  }
  return ret;
}

ssize_t proc_coredump_filter_write(file *f, const char __user *buf, size_t count, loff_t *) {
  unsigned val;
  // Base 0 lets the value be written in decimal, in hex with 0x, or in octal with a leading 0.
  int ret = kstrtouint_from_user(buf, count, 0, &val);
  if (ret < 0) return ret;
  task_struct *task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ESRCH;
  // Each of the nine filter bits is set or cleared from the low bits of val, and higher bits of
  // the input are ignored. For example, writing 0x23 sets bits 0, 1 and 5 and clears the other
  // six.
  for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++, val >>= 1) {
    if (val & 1)
      set_bit(static_cast<int>(i + MMF_DUMP_FILTER_SHIFT), &mm->flags);
    else
      clear_bit(static_cast<int>(i + MMF_DUMP_FILTER_SHIFT), &mm->flags);
  }
  mmput(mm);
  return static_cast<ssize_t>(count);
}

int timerslack_ns_show(seq_file *m, void *) {
  inode *ino = static_cast<inode *>(m->private_);
  task_struct *p = get_proc_task(ino);
  if (!p) return -ESRCH;
  int err = 0;
  // Another task's slack is shown only to a caller with CAP_SYS_NICE, and the read then fails with
  // -EPERM.
  if (p != current && !capable(CAP_SYS_NICE)) {
    err = -EPERM;
  } else {
    task_lock(p);
    seq_printf(m, "%llu\n", static_cast<unsigned long long>(p->timer_slack_ns));
    task_unlock(p);
  }
  put_task_struct(p);
  return err;
}

int timerslack_ns_open(inode *ino, file *f) { return single_open(f, timerslack_ns_show, ino); }

ssize_t timerslack_ns_write(file *f, const char __user *buf, size_t count, loff_t *) {
  unsigned long long slack_ns;
  // The value is parsed in decimal only.
  int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
  if (err < 0) return err;
  task_struct *p = get_proc_task(file_inode(f));
  if (!p) return -ESRCH;
  ssize_t ret = static_cast<ssize_t>(count);
  // Changing another task's slack needs both CAP_SYS_NICE and the scheduler permission check,
  // while a task may always change its own.
  if (p != current) {
    if (!capable(CAP_SYS_NICE)) {
      ret = -EPERM;
      goto out;
    }
    err = cap_task_setscheduler(p);
    if (err) {
      ret = err;
      goto out;
    }
  }
  task_lock(p);
  // Writing 0 restores the task's default slack rather than setting zero slack.
  p->timer_slack_ns = slack_ns ? slack_ns : p->default_timer_slack_ns;
  task_unlock(p);
out:
  put_task_struct(p);
  return ret;
}

// Taken around the checks of personality and syscall, so they do not
// race with an exec that changes the target's credentials.
int lock_trace(task_struct *task) {
  // The wait can be interrupted by a fatal signal, and its error is returned unchanged.
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return err;
  // The access check is made while holding the mutex, so it holds for as long as the caller keeps
  // it. On failure the mutex is released before returning.
  if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
    mutex_unlock(&task->signal->cred_guard_mutex);
    return -EPERM;
  }
  return 0;
}

void unlock_trace(task_struct *task) { mutex_unlock(&task->signal->cred_guard_mutex); }

// The unit is nullptr for limits that have no unit, and the row then ends after the hard limit.
struct limit_name {
  const char *name;
  const char *unit;
};

// The table is indexed by resource number and must stay in the same order as task->signal->rlim.
const limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max open files", "files"},
    {"Max address space", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max locked memory", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

}  // namespace

// Seeking is generic, and positions are offsets into the environment area.
const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

const file_operations proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = auxv_open,
    .release = mem_release,
};

// mem uses its own lseek so that any address can be set as the position.
const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// cmdline has no open or release hook, and each read finds the task and its memory anew.
const file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// This has no open hook, and each read or write looks the task up again.
const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

const file_operations proc_pid_set_timerslack_ns_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = timerslack_ns_write,
    .open = timerslack_ns_open,
    .release = single_release,
};

int proc_pid_personality(seq_file *m, pid_namespace *, struct pid *, task_struct *task) {
  int err = lock_trace(task);
  if (!err) {
    seq_printf(m, "%08x\n", task->personality);
    unlock_trace(task);
  }
  return err;
}

int proc_pid_syscall(seq_file *m, pid_namespace *, struct pid *, task_struct *task) {
  int res = lock_trace(task);
  if (res) return res;
  long nr;
  unsigned long args[6], sp, pc;
  // A nonzero result means the task is not stopped in a known state, and it prints "running". A
  // negative nr means it is not in a system call, so only the stack and program counters are
  // printed.
  if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
    seq_puts(m, "running\n");
  else if (nr < 0)
    seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
  else
    seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2], args[3],
               args[4], args[5], sp, pc);
  unlock_trace(task);
  return 0;
}

int proc_pid_limits(seq_file *m, pid_namespace *, struct pid *, task_struct *task) {
  rlimit rlim[RLIM_NLIMITS];
  unsigned long flags;
  // If the signal handlers cannot be locked, as for an exiting task, nothing is printed and the
  // read still succeeds.
  if (!lock_task_sighand(task, &flags)) return 0;
  // The limits are copied under the lock so that every row comes from one consistent snapshot.
  memcpy(rlim, task->signal->rlim, sizeof rlim);
  unlock_task_sighand(task, &flags);
  seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
  for (int i = 0; i < RLIM_NLIMITS; i++) {
    // RLIM_INFINITY prints as "unlimited". Other values print as unsigned decimals in columns of
    // fixed width.
    if (rlim[i].rlim_cur == RLIM_INFINITY)
      seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
    else
      seq_printf(m, "%-25s %-20lu ", lnames[i].name, static_cast<unsigned long>(rlim[i].rlim_cur));
    if (rlim[i].rlim_max == RLIM_INFINITY)
      seq_printf(m, "%-20s ", "unlimited");
    else
      seq_printf(m, "%-20lu ", static_cast<unsigned long>(rlim[i].rlim_max));
    if (lnames[i].unit)
      seq_printf(m, "%-10s\n", lnames[i].unit);
    else
      seq_putc(m, '\n');
  }
  return 0;
}

int proc_pid_wchan(seq_file *m, pid_namespace *, struct pid *, task_struct *task) {
  char symname[KSYM_NAME_LEN];
  unsigned long wchan = get_wchan(task);
  // A missing wait channel, a failed access check and an unknown symbol all print '0', so these
  // cases cannot be told apart.
  if (wchan && ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) && !lookup_symbol_name(wchan, symname))
    seq_printf(m, "%s", symname);
  else
    seq_putc(m, '0');
  return 0;
}

// --- cwd, root and exe --------------------------------------------------------------------------------

namespace {

int get_task_fs_path(task_struct *task, path *p, bool root) {
  int result = -ENOENT;
  task_lock(task);
  // The lock keeps task->fs from being detached while its root or working directory is copied into
  // p. A task without fs gives -ENOENT.
  if (task->fs) {
    if (root)
      get_fs_root(task->fs, p);
    else
      get_fs_pwd(task->fs, p);
    result = 0;
  }
  task_unlock(task);
  return result;
}

int task_fs_link(dentry *d, path *p, bool root) {
  task_struct *task = get_proc_task(d_inode(d));
  if (!task) return -ENOENT;
  int result = get_task_fs_path(task, p, root);
  put_task_struct(task);
  return result;
}

}  // namespace

int proc_cwd_link(dentry *d, path *p) { return task_fs_link(d, p, false); }
int proc_root_link(dentry *d, path *p) { return task_fs_link(d, p, true); }

int proc_exe_link(dentry *d, path *p) {
  task_struct *task = get_proc_task(d_inode(d));
  if (!task) return -ENOENT;
  file *exe = get_task_exe_file(task);
  put_task_struct(task);
  if (!exe) return -ENOENT;
  *p = exe->f_path;
  path_get(p);
  fput(exe);
  return 0;
}

// --- map_files ----------------------------------------------------------------------------------------

namespace {

// One mapped file during a listing: its open mode and the name
// "<start>-<end>".
struct map_files_info {
  // mode is the open mode of the mapped file, and it later decides the permission bits of the
  // link.
  fmode_t mode;
  // len is the value snprintf returned for name, and it is passed as the entry name's length.
  unsigned int len;
  char name[18];
};

int dname_to_vma_addr(dentry *d, unsigned long *start, unsigned long *end) {
  // Entry names are hex bounds. For example, "400000-452000" gives start 0x400000 and end
  // 0x452000, and any other form gives -EINVAL.
  if (sscanf(reinterpret_cast<const char *>(d->d_name.name), "%lx-%lx", start, end) != 2) return -EINVAL;
  return 0;
}

// The area with exactly these bounds, or none.
vm_area_struct *find_exact_vma(mm_struct *mm, unsigned long start, unsigned long end) {
  vm_area_struct *vma = find_vma(mm, start);
  // A found area whose bounds are not exactly start and end does not count.
  if (vma && (vma->start != start || vma->end != end)) vma = nullptr;
  return vma;
}

int map_files_d_revalidate(dentry *d, unsigned int flags) {
  // Returning -ECHILD under an RCU walk makes the lookup retry in a mode that can sleep, as
  // mm_access and the map lock need.
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  task_struct *task = get_proc_task(ino);
  // A return of 0 marks the entry stale, which happens when the task is gone, access is denied or
  // no exact area is found.
  if (!task) return 0;
  bool exact_vma_exists = false;
  mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
  if (!IS_ERR_OR_NULL(mm)) {
    unsigned long start, end;
    if (!dname_to_vma_addr(d, &start, &end)) {
      down_read(&mm->mmap_sem);
      exact_vma_exists = find_exact_vma(mm, start, end) != nullptr;
      up_read(&mm->mmap_sem);
    }
    mmput(mm);
  }
  int status = 0;
  if (exact_vma_exists) {
    // Each successful revalidation refreshes the owner: the task's effective ids if it is
    // dumpable, otherwise root.
    if (task_dumpable(task)) {
      rcu_read_lock();
      const cred *c = __task_cred(task);
      ino->i_uid = c->euid;
      ino->i_gid = c->egid;
      rcu_read_unlock();
    } else {
      ino->i_uid = GLOBAL_ROOT_UID;
      ino->i_gid = GLOBAL_ROOT_GID;
    }
    status = 1;
  }
  put_task_struct(task);
  return status;
}

const dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

int map_files_get_link(dentry *d, path *p) {
  task_struct *task = get_proc_task(d_inode(d));
  if (!task) return -ENOENT;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ENOENT;
  unsigned long start, end;
  int rc = dname_to_vma_addr(d, &start, &end);
  if (!rc) {
    // This stays -ENOENT unless an exact area backed by a file is found.
    rc = -ENOENT;
    down_read(&mm->mmap_sem);
    vm_area_struct *vma = find_exact_vma(mm, start, end);
    if (vma && vma->mapped_file) {
      *p = vma->mapped_file->f_path;
      path_get(p);
      rc = 0;
    }
    up_read(&mm->mmap_sem);
  }
  mmput(mm);
  return rc;
}

// Following such a link opens the mapped file itself, which its mapping
// may not have allowed: only for the administrator.
const char *proc_map_files_get_link(dentry *d, inode *ino, delayed_call *done) {
  if (!capable(CAP_SYS_ADMIN)) return ERR_PTR<const char>(-EPERM);
  return proc_pid_get_link(d, ino, done);
}

const inode_operations proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

int proc_map_files_instantiate(inode *dir, dentry *d, task_struct *task, const void *ptr) {
  // The open mode arrives through the void pointer. A file opened read-write gives a link with
  // mode 0600, and a read-only one gives 0400.
  auto mode = static_cast<fmode_t>(reinterpret_cast<unsigned long>(ptr));
  umode_t perms = static_cast<umode_t>(((mode & FMODE_READ) ? 0400 : 0) | ((mode & FMODE_WRITE) ? 0200 : 0));
  inode *ino = proc_pid_make_inode(dir->i_sb, task, static_cast<umode_t>(S_IFLNK | perms));
  if (!ino) return -ENOENT;
  // Following the link ends in map_files_get_link, which finds the area again by name.
  PROC_I(ino)->op.proc_pid_link = map_files_get_link;
  ino->i_op = &proc_map_files_link_inode_operations;
  ino->i_size = 64;
  d_set_d_op(d, &tid_map_files_dentry_operations);
  d_add(d, ino);
  return 0;
}

dentry *proc_map_files_lookup(inode *dir, dentry *d, unsigned int) {
  int result = -ENOENT;
  task_struct *task = get_proc_task(dir);
  // Every return is an ERR_PTR of the result. With result 0 that is NULL, meaning d_add has
  // already attached the new inode.
  if (!task) return ERR_PTR<dentry>(result);
  result = -EACCES;
  // Entries are found only by a caller who may read the task's memory.
  if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) goto out_put_task;
  {
    result = -ENOENT;
    unsigned long start, end;
    if (dname_to_vma_addr(d, &start, &end)) goto out_put_task;
    mm_struct *mm = get_task_mm(task);
    if (!mm) goto out_put_task;
    down_read(&mm->mmap_sem);
    vm_area_struct *vma = find_exact_vma(mm, start, end);
    if (vma && vma->mapped_file)
      result = proc_map_files_instantiate(dir, d, task,
                                          reinterpret_cast<void *>(static_cast<unsigned long>(vma->mapped_file->f_mode)));
    up_read(&mm->mmap_sem);
    mmput(mm);
  }
out_put_task:
  put_task_struct(task);
  return ERR_PTR<dentry>(result);
}

int proc_map_files_readdir(file *f, dir_context *ctx) {
  task_struct *task = get_proc_task(file_inode(f));
  int ret = -ENOENT;
  if (!task) return ret;
  ret = -EACCES;
  if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) goto out_put_task;
  ret = 0;
  // Positions 0 and 1 are the dot entries. If they cannot be emitted, the listing ends with 0.
  if (!dir_emit_dots(f, ctx)) goto out_put_task;
  {
    mm_struct *mm = get_task_mm(task);
    if (!mm) goto out_put_task;
    down_read(&mm->mmap_sem);
    // The n-th file-backed area has position n + 2; those from the
    // position on are copied out first, so that the entries are emitted
    // without the map lock.
    unsigned long nr_files = 0;
    loff_t pos = 2;
    // This first pass only counts the file-backed areas whose position is past ctx->pos. For
    // example, with ctx->pos 4 and five such areas at positions 3 to 7, the areas at 3 and 4 are
    // skipped and nr_files is 3.
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next) {
      if (!vma->mapped_file) continue;
      if (++pos <= ctx->pos) continue;
      nr_files++;
    }
    flex_array *fa = nullptr;
    if (nr_files) {
      fa = flex_array_alloc(sizeof(map_files_info), static_cast<unsigned>(nr_files), GFP_KERNEL);
      // Preallocating every slot means flex_array_put below never has to allocate while the map
      // lock is held.
      if (!fa || flex_array_prealloc(fa, 0, static_cast<unsigned>(nr_files), GFP_KERNEL)) {
        ret = -ENOMEM;
        if (fa) flex_array_free(fa);
        up_read(&mm->mmap_sem);
        mmput(mm);
        goto out_put_task;
      }
      unsigned i = 0;
      pos = 2;
      // The second pass must skip the same areas as the first, so that slot i matches the i-th
      // counted area. The map lock held across both passes keeps the list unchanged in between.
      for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next) {
        if (!vma->mapped_file) continue;
        if (++pos <= ctx->pos) continue;
        map_files_info info{};
        info.mode = vma->mapped_file->f_mode;
        info.len = static_cast<unsigned>(snprintf(info.name, sizeof info.name, "%lx-%lx", vma->start, vma->end));
        if (flex_array_put(fa, i++, &info, GFP_KERNEL)) BUG();
      }
    }
    // The entries are emitted after the lock is dropped, because proc_fill_cache may call
    // proc_map_files_instantiate. Only the snapshot in fa is used.
    up_read(&mm->mmap_sem);
    for (unsigned i = 0; i < nr_files; i++) {
      auto *p = static_cast<map_files_info *>(flex_array_get(fa, i));
      if (!proc_fill_cache(f, ctx, p->name, static_cast<int>(p->len), proc_map_files_instantiate, task,
                           reinterpret_cast<void *>(static_cast<unsigned long>(p->mode))))
        break;
      // The position moves only after a successful emit. When the buffer is full, the next call
      // resumes at the first entry not yet delivered.
      ctx->pos++;
    }
    if (fa) flex_array_free(fa);
    mmput(mm);
  }
out_put_task:
  put_task_struct(task);
  return ret;
}

}  // namespace

// Directory permission is decided by proc_fd_permission rather than the plain mode bits.
const inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

// Listing takes a shared lock on the directory, and plain reads are rejected by generic_read_dir.
const file_operations proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_map_files_readdir,
};

}  // namespace varnu
