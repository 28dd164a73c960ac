// Module requests: modprobe is started through the user-mode helper with a
// fixed command line and environment.  Concurrent requests are bounded, so
// that a module whose loading requests itself cannot fork without end.
#include <varnu/async.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/minmax.h>
#include <varnu/printk.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>
#include <varnu/umh.h>

namespace varnu {

namespace {

// A module name with its NUL; 59 characters is the longest accepted.
constexpr int MODULE_NAME_LEN = 60;
constexpr int MAX_KMOD_CONCURRENT = 50;

atomic_t kmod_concurrent;
int kmod_loop_msg;

char env_home[] = "HOME=/";
char env_term[] = "TERM=varnu";
char env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
char *modprobe_envp[] = {env_home, env_term, env_path, nullptr};

void free_modprobe_argv(umh_request *info) {
  kfree(info->argv[3]);  // the copy of the module name
  kfree(info->argv);
}

int call_modprobe(const char *module_name, int wait) {
  auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
  if (!argv) return -ENOMEM;
  char *module_copy = kstrdup(module_name, GFP_KERNEL);
  if (!module_copy) {
    kfree(argv);
    return -ENOMEM;
  }
  static char quiet[] = "-q";
  static char dashes[] = "--";
  argv[0] = modprobe_path;
  argv[1] = quiet;
  argv[2] = dashes;
  argv[3] = module_copy;
  argv[4] = nullptr;

  umh_request *info =
      call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
  if (!info) {
    kfree(module_copy);
    kfree(argv);
    return -ENOMEM;
  }
  return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

}  // namespace

int __request_module(bool wait, const char *fmt, ...) {
  // A module's initialisation may wait for every asynchronous call, this
  // caller included: a synchronous request from one can deadlock.
  WARN_ON_ONCE(wait && current_is_async());

  if (!modprobe_path[0]) return 0;

  char module_name[MODULE_NAME_LEN];
  va_list args;
  va_start(args, fmt);
  const int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
  va_end(args);
  if (ret >= MODULE_NAME_LEN) return -ENAMETOOLONG;

  const int max_modprobes = min(max_threads / 2, MAX_KMOD_CONCURRENT);
  if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
    // A module that requests itself while loading ends up here.
    if (kmod_loop_msg < 5) {
      pr_err("request_module: runaway loop modprobe %s\n", module_name);
      kmod_loop_msg++;
    }
    atomic_dec(&kmod_concurrent);
    return -ENOMEM;
  }

  const int result = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
  atomic_dec(&kmod_concurrent);
  return result;
}

}  // namespace varnu
