// Lets an oops print through console locks held by the code that crashed.
#include <varnu/console.h>
#include <varnu/diagnostics.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>

namespace varnu {

int oops_in_progress;

void bust_spinlocks(int yes) {
  if (yes) {
    ++oops_in_progress;
    return;
  }
  // PLACEHOLDER for unblank_screen (virtual terminals): through the hook.
  if (lib_placeholders.unblank_screen) lib_placeholders.unblank_screen();
  console_unblank();
  if (--oops_in_progress == 0) wake_up_klogd();
}

}  // namespace varnu
