// The pending-SIGKILL test that sleeps everywhere in the kernel make: kept
// apart from the sending machinery so that using it does not bring that
// along.
#include <varnu/signal.h>
#include <varnu/sched.h>

namespace varnu {

bool __fatal_signal_pending(task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }

}  // namespace varnu
