// The NMI notifier chain, apart from the exception handlers so that the
// platform can register on it without pulling them in.
#include <mips/traps.h>
#include <varnu/notifier.h>

namespace varnu {

RAW_NOTIFIER_HEAD(nmi_chain);

int register_nmi_notifier(notifier *nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

}  // namespace varnu
