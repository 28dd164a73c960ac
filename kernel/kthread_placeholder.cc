// PLACEHOLDER for kernel threads (kernel-services issue): see
// <varnu/kthread.h>.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kthread.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>

namespace varnu {

// Each hook may be null; the calls below then fall back to an -ENOMEM error pointer, -EINTR, or
// false.
kthread_placeholder_hooks kthread_placeholders;

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int, const char *namefmt, ...) {
  if (!kthread_placeholders.create) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  // vsnprintf truncates the formatted name to 15 characters plus the terminator; the node argument
  // is ignored.
  char name[16];
  va_list ap;
  va_start(ap, namefmt);
  vsnprintf(name, sizeof(name), namefmt, ap);
  va_end(ap);
  return kthread_placeholders.create(threadfn, data, name);
}

int kthread_stop(task_struct *k) { return kthread_placeholders.stop ? kthread_placeholders.stop(k) : -EINTR; }

// With no should_stop hook, a thread is never told to stop.
bool kthread_should_stop() { return kthread_placeholders.should_stop && kthread_placeholders.should_stop(); }

}  // namespace varnu
