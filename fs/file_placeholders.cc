// PLACEHOLDER definitions for fs/file_placeholders.h and filp_close (the
// `namei` branch's fs/open.cc replaces it: flush, then drop the reference;
// the directory-notification and POSIX-lock clean-ups join when those
// exist).  Weak, so the owners' definitions win at link time.
#include "file_placeholders.h"

#include <varnu/printk.h>

namespace varnu {

__weak int filp_close(file *filp, files_struct *id) {
  if (!atomic_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (filp->f_op->flush) retval = filp->f_op->flush(filp, id);
  fput(filp);
  return retval;
}

__weak int locks_mandatory_area(inode *, file *, loff_t, loff_t, unsigned char) { return 0; }

}  // namespace varnu
