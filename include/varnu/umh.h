// The user-mode helper: the kernel starts user programs for its own needs
// (module loading, the uevent helper, orderly shutdown...).  A request runs
// the program as a child of a kernel thread with full kernel credentials
// narrowed by two capability masks; the caller waits for nothing, for the
// exec or for the program's exit.  Helpers can be disabled around boot,
// suspend and shutdown.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct completion;
struct cred;

// Wait modes.
constexpr int UMH_NO_WAIT = 0;    // do not wait
constexpr int UMH_WAIT_EXEC = 1;  // until the program was executed (or exec failed)
constexpr int UMH_WAIT_PROC = 2;  // until the program has exited
constexpr int UMH_KILLABLE = 4;   // added to the above: a fatal signal ends the wait

// Disable levels.
enum umh_disable_depth {
  UMH_ENABLED = 0,
  UMH_FREEZING = 1,  // disabled while tasks freeze: readers wait
  UMH_DISABLED = 2,
};

struct umh_request {
  work_item work;
  completion *complete;  // the waiter's; handed over by atomic exchange
  const char *path;
  char **argv;
  char **envp;
  int wait;
  int retval;
  int (*init)(umh_request *info, cred *new_cred);
  void (*cleanup)(umh_request *info);
  void *data;
};

umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                       int (*init)(umh_request *info, cred *new_cred),
                                       void (*cleanup)(umh_request *info), void *data);
int call_usermodehelper_exec(umh_request *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();
void __usermodehelper_set_disable_depth(umh_disable_depth depth);
int __usermodehelper_disable(umh_disable_depth depth);
inline int usermodehelper_disable() { return __usermodehelper_disable(UMH_DISABLED); }
inline void usermodehelper_enable() { __usermodehelper_set_disable_depth(UMH_ENABLED); }

}  // namespace varnu
