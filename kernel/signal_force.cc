// force_sig: the trap handlers' form of force_sig_info, apart from it so
// that a program may supply its own force_sig_info.
#include <varnu/signal.h>

namespace varnu {

int force_sig(int sig, task_struct *p) { return force_sig_info(sig, SEND_SIG_PRIV, p); }

}  // namespace varnu
