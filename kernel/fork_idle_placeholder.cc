// PLACEHOLDER for fork_idle (fork branch): see
// <varnu/fork_idle_placeholder.h>.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fork_idle_placeholder.h>

namespace varnu {

task_struct *(*fork_idle_placeholder)(int cpu);

task_struct *fork_idle(int cpu) {
  if (!fork_idle_placeholder) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  return fork_idle_placeholder(cpu);
}

}  // namespace varnu
