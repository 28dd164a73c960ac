// Lets an oops print through console locks held by the code that crashed.
#include <varnu/diagnostics.h>
#include <varnu/lib_placeholders.h>

namespace varnu {

int oops_in_progress;

void bust_spinlocks(int yes) {
  if (yes) {
    ++oops_in_progress;
    return;
  }
  // PLACEHOLDER for unblank_screen (virtual terminals), console_unblank and
  // wake_up_klogd (kernel log): through the hooks.
  if (lib_placeholders.unblank_screen) lib_placeholders.unblank_screen();
  if (lib_placeholders.console_unblank) lib_placeholders.console_unblank();
  if (--oops_in_progress == 0 && lib_placeholders.wake_up_klogd) lib_placeholders.wake_up_klogd();
}

}  // namespace varnu
