// PLACEHOLDER for the uevent layer's environment (see
// <varnu/uevent_env_placeholder.h>).
#include <varnu/uevent_env_placeholder.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// Appends one formatted string to env->buf and stores its start in the next envp slot. It fails
// with -ENOMEM when every envp slot is used or the string and its terminator don't fit in the
// bytes left.
int add_uevent_var(kobj_uevent_env *env, const char *format, ...) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  va_list args;
  va_start(args, format);
  int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
  va_end(args);
  // vsnprintf reports the length it would have written. With 10 bytes left, a 10-character string
  // needs 11, so len 10 is rejected as truncated.
  if (len >= static_cast<int>(sizeof(env->buf)) - env->buflen) {
    WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  // The +1 steps past the terminating NUL, so the strings lie back to back and each stays
  // separately terminated.
  env->buflen += len + 1;
  return 0;
}

// Maps an action word to its enum value by its index in names, so the order of names must match
// kobject_action. One trailing newline or NUL is dropped: "change\n" with count 7 becomes 6 and
// matches index 2.
int kobject_action_type(const char *buf, size_t count, kobject_action *type) {
  static const char *const names[] = {"add", "remove", "change", "move", "online", "offline"};
  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0')) count--;
  if (!count) return -EINVAL;
  for (unsigned i = 0; i < ARRAY_SIZE(names); i++) {
    // The names[i][count] check forces a whole-word match, so a prefix such as "ch" is refused.
    if (strncmp(names[i], buf, count) == 0 && names[i][count] == '\0') {
      *type = static_cast<kobject_action>(i);
      return 0;
    }
  }
  return -EINVAL;
}

}  // namespace varnu
