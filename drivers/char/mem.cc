// Character major 1: physical and kernel memory, the null, zero and full
// devices, and the nodes of the random-number service and the kernel log.
// One registration covers all 256 minors; its open switches the file to
// the minor's own operations.
#include <varnu/capability.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mem_devices.h>
#include <varnu/mm.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/syslog.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>
#include <varnu/vmalloc.h>

namespace varnu {

// High_memory is the virtual address where direct mapping ends. /dev/kmem compares offsets with it
// as they are, and /dev/mem compares them with its physical address.
extern void *high_memory;

namespace {

// The one major number all the devices below share.
constexpr unsigned MEM_MAJOR = 1;

// The end of directly mapped memory as a physical address.
unsigned long direct_map_end() { return __pa(high_memory); }

// Bytes from p up to the next page boundary, at most count.
size_t chunk_size(unsigned long p, size_t count) {
  // For example, with 4096-byte pages, p = 0x1F00 lies 3840 bytes into its page, so sz = 256, and
  // min keeps it within count. Every copy thus stays in one page.
  size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));
  return min(sz, count);
}

}  // namespace

// --- /dev/mem ------------------------------------------------------------------

ssize_t read_mem(file *f, char __user *buf, size_t count, loff_t *ppos) {
  // Offsets with any of the upper 32 bits set read as end of file.
  if (static_cast<u64>(*ppos) >> 32) return 0;
  unsigned long p = static_cast<unsigned long>(*ppos);
  // The whole range must end within directly mapped memory, or nothing is read.
  if (static_cast<u64>(p) + count > direct_map_end()) return -EFAULT;
  ssize_t read = 0;
  while (count > 0) {
    size_t sz = chunk_size(p, count);
    const char *ptr = static_cast<const char *>(__va(p));
    if (!ptr) return -EFAULT;
    if (copy_to_user(buf, ptr, sz)) return -EFAULT;
    buf += sz;
    p += sz;
    count -= sz;
    read += static_cast<ssize_t>(sz);
  }
  *ppos += read;
  return read;
}

ssize_t write_mem(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  // A write past the 32-bit range fails with -EFBIG.
  if (static_cast<u64>(*ppos) >> 32) return -EFBIG;
  unsigned long p = static_cast<unsigned long>(*ppos);
  if (static_cast<u64>(p) + count > direct_map_end()) return -EFAULT;
  ssize_t written = 0;
  while (count > 0) {
    size_t sz = chunk_size(p, count);
    char *ptr = static_cast<char *>(__va(p));
    if (!ptr) {
      if (written) break;
      return -EFAULT;
    }
    // copy_from_user returns the bytes it could not copy. For sz 256 and copied 56, 200 bytes
    // count as written, and those are returned instead of an error.
    unsigned long copied = copy_from_user(ptr, buf, sz);
    if (copied) {
      written += static_cast<ssize_t>(sz - copied);
      if (written) break;
      return -EFAULT;
    }
    buf += sz;
    p += sz;
    count -= sz;
    written += static_cast<ssize_t>(sz);
  }
  *ppos += written;
  return written;
}

// --- /dev/kmem -----------------------------------------------------------------

ssize_t read_kmem(file *f, char __user *buf, size_t count, loff_t *ppos) {
  // The offset is a kernel virtual address. The directly mapped part below high_memory is copied
  // page by page. The rest is read through the kmalloc bounce buffer with vread and must lie in
  // vmalloc or module space.
  unsigned long p = static_cast<unsigned long>(*ppos);
  ssize_t read = 0, err = 0;
  const unsigned long high = reinterpret_cast<unsigned long>(high_memory);
  if (p < high) {
    size_t low_count = count;
    if (count > high - p) low_count = high - p;
    while (low_count > 0) {
      size_t sz = chunk_size(p, low_count);
      const char *kbuf = reinterpret_cast<const char *>(p);
      if (!virt_addr_valid(kbuf)) return -ENXIO;
      if (copy_to_user(buf, kbuf, sz)) return -EFAULT;
      buf += sz;
      p += sz;
      read += static_cast<ssize_t>(sz);
      low_count -= sz;
      count -= sz;
    }
  }
  if (count > 0) {
    char *kbuf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    while (count > 0) {
      size_t sz = chunk_size(p, count);
      if (!is_vmalloc_or_module_addr(reinterpret_cast<const void *>(p))) {
        err = -ENXIO;
        break;
      }
      // vread returns the bytes it copied, and zero ends the read.
      long got = vread(kbuf, reinterpret_cast<char *>(p), sz);
      if (!got) break;
      if (copy_to_user(buf, kbuf, static_cast<unsigned long>(got))) {
        err = -EFAULT;
        break;
      }
      count -= static_cast<size_t>(got);
      buf += got;
      read += got;
      p += static_cast<unsigned long>(got);
    }
    kfree(kbuf);
  }
  *ppos = static_cast<loff_t>(p);
  // The bytes read are returned if any, otherwise the error; a zero count returns 0. The offset
  // always moves to where reading stopped.
  return read ? read : err;
}

namespace {

// The directly mapped part of a /dev/kmem write.
ssize_t do_write_kmem(unsigned long p, const char __user *buf, size_t count, loff_t *ppos) {
  // Unlike read_kmem, this helper advances *ppos itself, by the bytes it wrote.
  ssize_t written = 0;
  while (count > 0) {
    size_t sz = chunk_size(p, count);
    char *ptr = reinterpret_cast<char *>(p);
    if (!virt_addr_valid(ptr)) return -ENXIO;
    unsigned long copied = copy_from_user(ptr, buf, sz);
    if (copied) {
      written += static_cast<ssize_t>(sz - copied);
      if (written) break;
      return -EFAULT;
    }
    buf += sz;
    p += sz;
    count -= sz;
    written += static_cast<ssize_t>(sz);
  }
  *ppos += written;
  return written;
}

}  // namespace

ssize_t write_kmem(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  unsigned long p = static_cast<unsigned long>(*ppos);
  ssize_t wrote = 0, virtr = 0, err = 0;
  const unsigned long high = reinterpret_cast<unsigned long>(high_memory);
  if (p < high) {
    size_t to_write = min(count, static_cast<size_t>(high - p));
    wrote = do_write_kmem(p, buf, to_write, ppos);
    // A short or failed direct write ends the call at once, with *ppos already advanced by the
    // helper.
    if (wrote != static_cast<ssize_t>(to_write)) return wrote;
    p += static_cast<unsigned long>(wrote);
    buf += wrote;
    count -= static_cast<size_t>(wrote);
  }
  if (count > 0) {
    char *kbuf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    // Without the bounce buffer, the bytes already written directly are still reported.
    if (!kbuf) return wrote ? wrote : -ENOMEM;
    while (count > 0) {
      size_t sz = chunk_size(p, count);
      if (!is_vmalloc_or_module_addr(reinterpret_cast<const void *>(p))) {
        err = -ENXIO;
        break;
      }
      if (copy_from_user(kbuf, buf, sz)) {
        err = -EFAULT;
        break;
      }
      // Each page-sized piece is copied from the user into kbuf first, then written to vmalloc or
      // module space with vwrite.
      vwrite(kbuf, reinterpret_cast<char *>(p), sz);
      count -= sz;
      buf += sz;
      virtr += static_cast<ssize_t>(sz);
      p += sz;
    }
    kfree(kbuf);
  }
  *ppos = static_cast<loff_t>(p);
  // The bytes written by both parts are returned, or the error if there were none.
  return virtr + wrote ? virtr + wrote : err;
}

// SEEK_CUR adds the current position and falls through to SEEK_SET, and any other whence is
// refused. The inode lock keeps f_pos changes ordered.
loff_t memory_lseek(file *f, loff_t offset, int orig) {
  inode *ino = file_inode(f);
  inode_lock(ino);
  loff_t ret;
  switch (orig) {
    case SEEK_CUR:
      offset += f->f_pos;
      [[fallthrough]];
    case SEEK_SET:
      // Offsets of memory are unsigned: only the error range is refused.
      if (static_cast<u64>(offset) >= static_cast<u64>(-MAX_ERRNO)) {
        // For example, offset -1 as an unsigned value lies in the error range and is refused,
        // because returning it would read as an error code.
        ret = -EOVERFLOW;
        break;
      }
      f->f_pos = offset;
      ret = f->f_pos;
      break;
    default:
      ret = -EINVAL;
  }
  inode_unlock(ino);
  return ret;
}

// /dev/mem and /dev/kmem open only for callers with CAP_SYS_RAWIO.
int open_port(inode *, file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Whether a /dev/mem mapping of physical address paddr is uncached: always
// for synchronous opens, the chip's register space and addresses past the
// memory windows.
bool uncached_access(file *f, unsigned long paddr) {
  if (f->f_flags & (O_DSYNC | __O_SYNC)) return true;
  return (paddr >= 0x10000000UL && paddr <= 0x1FFFFFFFUL) || paddr >= 0xA0000000UL;
}

// --- /dev/null, /dev/zero, /dev/full ------------------------------------------------

ssize_t read_null(file *, char __user *, size_t, loff_t *) { return 0; }
// Every byte is reported as consumed and discarded.
ssize_t write_null(file *, const char __user *, size_t count, loff_t *) { return static_cast<ssize_t>(count); }
ssize_t read_iter_null(kiocb *, iov_iter *) { return 0; }
// Advancing the iterator tells the caller the whole request was consumed.
ssize_t write_iter_null(kiocb *, iov_iter *from) {
  size_t count = iov_iter_count(from);
  iov_iter_advance(from, count);
  return static_cast<ssize_t>(count);
}

// Any seek leaves the position at 0 and returns 0.
loff_t null_lseek(file *f, loff_t, int) { return f->f_pos = 0; }

// Zeroes the destination a page at a time, so signals are checked and the processor yielded
// between pages. A fault or signal returns the bytes already zeroed, or an error when there are
// none.
ssize_t read_iter_zero(kiocb *, iov_iter *iter) {
  size_t written = 0;
  while (iov_iter_count(iter)) {
    size_t chunk = min(iov_iter_count(iter), static_cast<size_t>(PAGE_SIZE));
    size_t n = iov_iter_zero(chunk, iter);
    if (!n && iov_iter_count(iter)) return written ? static_cast<ssize_t>(written) : -EFAULT;
    written += n;
    if (signal_pending(current)) return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
    cond_resched();
  }
  return static_cast<ssize_t>(written);
}

// /dev/full refuses every write with -ENOSPC, while its reads return zeros through read_iter_zero.
ssize_t write_full(file *, const char __user *, size_t, loff_t *) { return -ENOSPC; }

// --- The table --------------------------------------------------------------------

const file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    // PLACEHOLDER: mapping /dev/mem and /dev/kmem waits for the page-range
    // mapping of the memory-area code (uncached_access decides the caching).
    .open = open_port,
};

const file_operations kmem_fops = {
    .llseek = memory_lseek,
    .read = read_kmem,
    .write = write_kmem,
    .open = open_port,
};

const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    // PLACEHOLDER: splice_write_null waits for the pipe and splice code.
};

// /dev/zero reads only through read_iter_zero and discards writes as /dev/null does.
const file_operations zero_fops = {
    .llseek = null_lseek,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    // PLACEHOLDER: mmap_zero and get_unmapped_area_zero wait for the
    // shared anonymous memory object and the area code.
};

const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

// --- /dev/kmsg: the log readers behind file operations ---------------------------------

namespace {

// The reader made at open lives in private_data until release.
devkmsg_reader *kmsg_reader(file *f) { return static_cast<devkmsg_reader *>(f->private_data); }

int devkmsg_file_open(inode *, file *f) {
  devkmsg_reader *user;
  // A write-only opener needs no permission to read.
  int err = devkmsg_open(&user, (f->f_flags & O_ACCMODE) == O_WRONLY);
  if (err) return err;
  f->private_data = user;
  return 0;
}

ssize_t devkmsg_file_read(file *f, char __user *buf, size_t count, loff_t *) {
  // O_NONBLOCK passes through, so a non-blocking read of /dev/kmsg is not made to wait.
  return devkmsg_read(kmsg_reader(f), buf, count, f->f_flags & O_NONBLOCK);
}

ssize_t devkmsg_file_write(file *f, const char __user *buf, size_t count, loff_t *) {
  return devkmsg_write(kmsg_reader(f), buf, count);
}

loff_t devkmsg_file_llseek(file *f, loff_t offset, int whence) {
  return devkmsg_llseek(kmsg_reader(f), offset, whence);
}

unsigned int devkmsg_file_poll(file *f, poll_table *wait) {
  // The file is added to log_wait before its state is checked, so a new message arriving between
  // the two still wakes the poller.
  poll_wait(f, &log_wait, wait);
  return devkmsg_poll(kmsg_reader(f));
}

int devkmsg_file_release(inode *, file *f) {
  // The reader is freed and the pointer cleared, so the file no longer refers to it.
  devkmsg_release(kmsg_reader(f));
  f->private_data = nullptr;
  return 0;
}

}  // namespace

const file_operations kmsg_fops = {
    .llseek = devkmsg_file_llseek,
    .read = devkmsg_file_read,
    .write = devkmsg_file_write,
    .poll = devkmsg_file_poll,
    .open = devkmsg_file_open,
    .release = devkmsg_file_release,
};

// Entries are indexed by minor. Minors 0, 4, 6 and 10 have no operations, so opening them gives
// -ENXIO. fmode is ORed into the file's mode at open, and a non-zero mode sets the node's
// permissions.
const memdev devlist[12] = {
    {},
    {"mem", 0, &mem_fops, FMODE_UNSIGNED_OFFSET},
    {"kmem", 0, &kmem_fops, FMODE_UNSIGNED_OFFSET},
    {"null", 0666, &null_fops, 0},
    {},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, 0},
    {"urandom", 0666, &urandom_fops, 0},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};

// Swaps in the minor's own file operations, then runs their open if there is one. For example,
// minor 5 gets zero_fops and succeeds with no further check, while minor 1 goes through open_port.
int memory_open(inode *ino, file *filp) {
  unsigned minor = MINOR(ino->i_rdev);
  if (minor >= ARRAY_SIZE(devlist)) return -ENXIO;
  const memdev *dev = &devlist[minor];
  if (!dev->fops) return -ENXIO;
  filp->f_op = dev->fops;
  filp->f_mode |= dev->fmode;
  if (dev->fops->open) return dev->fops->open(ino, filp);
  return 0;
}

const file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

char *mem_devnode(device *dev, umode_t *mode) {
  unsigned minor = MINOR(dev->devt);
  // Only a non-zero mode in the table overrides the permissions, and no node name is returned.
  if (mode && minor < ARRAY_SIZE(devlist) && devlist[minor].mode) *mode = devlist[minor].mode;
  return nullptr;
}

namespace {
class_ *mem_class;
}

// All 256 minors of major 1 go to memory_fops. A failed registration is only logged and setup goes
// on. A failed class creation returns its error. Nodes are created for the named minors only, and
// the result is whatever tty_init returns.
int chr_dev_init() {
  if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
    printk("unable to get major %d for memory devs\n", MEM_MAJOR);
  mem_class = class_create(nullptr, "mem");
  if (IS_ERR(mem_class)) return static_cast<int>(PTR_ERR(mem_class));
  mem_class->devnode = mem_devnode;
  for (unsigned minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
    if (!devlist[minor].name) continue;
    device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
  }
  return tty_init();
}
fs_initcall(chr_dev_init);

}  // namespace varnu
