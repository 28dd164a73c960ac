// The three shutdown sequences on the board: each record ends the run, so
// they run only when named, and their simulator scenarios judge the final
// message and the way the machine stopped (restart: the chip's master
// reset; halt and power-off: the always-on block's halt sequence, one
// outcome on this platform).  A reboot notifier prints the event it gets,
// so the scenario also sees that the notifiers ran before the message.
#include "host/ktest.h"

#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>

namespace {

int print_event(varnu::notifier *, unsigned long event, void *data) {
  pr_emerg("ktest: reboot notifier event %lu, command %s\n", event,
           data ? static_cast<const char *>(data) : "(none)");
  return varnu::NOTIFY_DONE;
}
varnu::notifier print_event_nb = {print_event, nullptr, 0};

KTEST_F(ShutdownSequence, Restart, varnu::KTEST_EXPLICIT) {
  varnu::register_reboot_notifier(&print_event_nb);
  varnu::kernel_restart(nullptr);
}

KTEST_F(ShutdownSequence, RestartWithCommand, varnu::KTEST_EXPLICIT) {
  varnu::register_reboot_notifier(&print_event_nb);
  static char command[] = "recovery";
  varnu::kernel_restart(command);
}

KTEST_F(ShutdownSequence, PowerOff, varnu::KTEST_EXPLICIT) {
  varnu::register_reboot_notifier(&print_event_nb);
  varnu::kernel_power_off();
}

KTEST_F(ShutdownSequence, Halt, varnu::KTEST_EXPLICIT) {
  varnu::register_reboot_notifier(&print_event_nb);
  varnu::kernel_halt();
}

}  // namespace
