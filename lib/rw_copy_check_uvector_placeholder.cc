// PLACEHOLDER: the file-system core's check of a user I/O vector, used by
// import_iovec until that core exists (it replaces this file and the
// declaration in include/varnu/uio.h).
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>

namespace varnu {

ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec *fast_pointer, iovec **ret_pointer) {
  ssize_t ret = 0;
  iovec *iov = fast_pointer;

  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec *>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  // Every length must be non-negative as a signed value and every segment
  // nameable by the caller (unless only the vector is checked); the total
  // is cut at the largest transfer.
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    void __user *buf = iov[seg].iov_base;
    ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
    if (len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && unlikely(!access_ok(buf, len))) {
      ret = -EFAULT;
      goto out;
    }
    if (static_cast<size_t>(len) > MAX_RW_COUNT - ret) {
      len = static_cast<ssize_t>(MAX_RW_COUNT - ret);
      iov[seg].iov_len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

}  // namespace varnu
