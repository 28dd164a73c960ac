// /proc/vmstat: the counters' sequence (mm/vmstat.cc) as a proc file.  Kept
// apart from the counters so that code using only the counters does not
// bring the proc filesystem along.
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/vmstat.h>

namespace varnu {

namespace {
const seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};
int vmstat_open(inode *, file *f) { return seq_open(f, &vmstat_op); }
const file_operations proc_vmstat_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release};

int setup_vmstat() {
  // PLACEHOLDER (counter-folding issue): the "vmstat" workqueue, its
  // shepherd and the processor hot-plug states start here too.
  proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
  return 0;
}
}  // namespace
device_initcall(setup_vmstat);

}  // namespace varnu
