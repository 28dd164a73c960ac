// PLACEHOLDER: services of other subsystems that the process-identifier
// code calls before those subsystems exist.  Each hook names its owner;
// until the owner lands a hook left unset gives the answer noted beside it.
// The kernel itself never sets these; host tests do.  When the owner lands,
// kernel/pid.cc calls it directly and the hook goes.
#pragma once

namespace varnu {

struct task_struct;
struct pid_namespace;

struct pid_placeholder_hooks {
  // procfs (pid_ns_prepare_proc): prepare procfs for a namespace's first
  // process; 0 or an error.  Unset: 0.
  int (*pid_ns_prepare_proc)(pid_namespace *ns);
  // procfs: queue the namespace's proc tear-down work (the work item lives
  // in the namespace's procfs fields).  Unset: nothing.
  void (*pid_ns_proc_teardown)(pid_namespace *ns);
};
extern pid_placeholder_hooks pid_placeholders;

}  // namespace varnu
