// System-core operations: callbacks that run with one processor and
// interrupts off at the very end of a suspend, at the start of the resume,
// and at shutdown.
#include <varnu/device.h>

#include <varnu/boot_options.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

list_link syscore_ops_list = LIST_LINK_INIT(syscore_ops_list);
DEFINE_MUTEX(syscore_ops_lock);

// PLACEHOLDER for power management's wake-up events: nothing can be
// pending before the wake-up sources exist.
bool pm_wakeup_pending() { return false; }

}  // namespace

void register_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops *ops) {
  mutex_lock(&syscore_ops_lock);
  list_del(&ops->node);
  mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend() {
  if (pm_wakeup_pending()) return -EBUSY;
  WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
  for (syscore_ops *ops : list_entries_reverse(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->suspend) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->suspend));
    int ret = ops->suspend();
    if (ret) {
      printk(KERN_ERR "PM: System core suspend callback %pF failed.\n", reinterpret_cast<void *>(ops->suspend));
      // Resume the ones suspended before it (those after it in the list).
      for (list_link *l = ops->node.next; l != &syscore_ops_list; l = l->next) {
        syscore_ops *o = list_entry(l, syscore_ops, node);
        if (o->resume) o->resume();
      }
      return ret;
    }
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->suspend));
  }
  return 0;
}

void syscore_resume() {
  WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
  for (syscore_ops *ops : list_entries(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->resume) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->resume));
    ops->resume();
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->resume));
  }
}

void syscore_shutdown() {
  mutex_lock(&syscore_ops_lock);
  for (syscore_ops *ops : list_entries_reverse(&syscore_ops_list, syscore_ops, node)) {
    if (!ops->shutdown) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->shutdown));
    ops->shutdown();
  }
  mutex_unlock(&syscore_ops_lock);
}

void syscore_reset_for_test() { list_init(&syscore_ops_list); }

}  // namespace varnu
