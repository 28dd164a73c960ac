// PLACEHOLDER for the uevent layer's environment (the uevent issue builds
// it with the sender and deletes this header and
// drivers/base/uevent_env_placeholder.cc): the record the kset uevent
// callbacks fill, and add_uevent_var.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kobject.h>
#include <varnu/types.h>

namespace varnu {

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;

struct kobj_uevent_env {
  char *argv[3];
  char *envp[UEVENT_NUM_ENVP];
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  int buflen;
};

// Appends one KEY=value text: 0, or -ENOMEM (with a warning) when the
// environment is full.
__printf(2, 3) int add_uevent_var(kobj_uevent_env *env, const char *format, ...);
// Parses an action name ("add", "remove", ...; a trailing newline
// allowed): 0 or -EINVAL.
int kobject_action_type(const char *buf, size_t count, kobject_action *type);

}  // namespace varnu
