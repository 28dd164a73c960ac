// PLACEHOLDER for the uevent layer (its own issue): see
// include/varnu/kobject_uevent_placeholder.h.
#include <varnu/kobject_uevent_placeholder.h>

namespace varnu {

kobject_uevent_placeholders_t kobject_uevent_placeholders;

// PLACEHOLDER for the uevent layer's sequence number (/sys/kernel's
// uevent_seqnum shows it): nothing is sent yet, so it stays 0.
u64 uevent_seqnum;

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]) {
  if (kobject_uevent_placeholders.uevent_env) return kobject_uevent_placeholders.uevent_env(kobj, action, envp);
  if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
  else if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;
  return 0;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

}  // namespace varnu
