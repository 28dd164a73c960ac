// target-only
// PLACEHOLDER definitions of the services declared in
// varnu/setup_placeholders.h, weak so that each owner's real one wins (the
// owner then deletes its part here):
// - the monotonic clock (time issue): always 0;
// - stopping the other processor (second-processor issue): it is never
//   started yet, so there is nothing to stop.
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/setup_placeholders.h>
#include <varnu/sprintf.h>

namespace varnu {

__weak void smp_send_stop() {}

}  // namespace varnu
