// PLACEHOLDER (the `cred` branch: credentials and per-user records): what
// wait and release_task need of a task's credentials, until it lands.
// Definitions: kernel/exit_placeholders.cc.
#pragma once

#include <varnu/sched.h>

namespace varnu {

// The user id reported for p by waitid: its real user id as seen by the
// caller, overflowuid (65534) when it has none.
u32 task_uid_munged(task_struct *p);
// Decrements the process count of p's per-user record (release_task).
void user_account_release_process(task_struct *p);

}  // namespace varnu
