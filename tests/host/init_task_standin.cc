// Host port: the boot task record that heads the list of all thread-group
// leaders.  On the target it is the boot thread (init/init_task.cc); here
// the test body is the boot thread and owns its own record, so this one
// only anchors the lists (empty until a test forks).
#include <varnu/sched.h>

namespace varnu {

task_struct init_task = {
    .tasks = LIST_LINK_INIT(init_task.tasks),
    .children = LIST_LINK_INIT(init_task.children),
    .thread_group = LIST_LINK_INIT(init_task.thread_group),
};

}  // namespace varnu
