// /proc/filesystems: the type list's text (fs/filesystems.cc) as a proc
// file.  Kept apart from the type registry so that code using only the
// registry does not bring the proc filesystem along.
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {
int filesystems_proc_open(inode *, file *f) { return single_open(f, filesystems_proc_show, nullptr); }
const file_operations filesystems_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = filesystems_proc_open, .release = single_release};
int proc_filesystems_init() {
  proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
  return 0;
}
}  // namespace
device_initcall(proc_filesystems_init);

}  // namespace varnu
