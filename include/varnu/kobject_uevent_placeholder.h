// PLACEHOLDER for the uevent layer (its own issue): kobject_uevent and
// kobject_uevent_env come here until uevents are built.  Unset, the hook
// only marks the add/remove-sent bits as the real sender does and sends
// nothing; tests set it to see the events.  The uevent issue deletes this
// file and lib/kobject_uevent_placeholder.cc.
#pragma once

#include <varnu/kobject.h>

namespace varnu {

struct kobject_uevent_placeholders_t {
  int (*uevent_env)(kobject *kobj, kobject_action action, char *envp[]);
};
extern kobject_uevent_placeholders_t kobject_uevent_placeholders;

}  // namespace varnu
