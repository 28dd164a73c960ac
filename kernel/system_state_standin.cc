// PLACEHOLDER for `system_state`, which the start-up code owns (booting
// until boot-only memory is freed, then running); the shutdown sequences
// set it.  Goes when the start-up code defines it.
#include <varnu/reboot.h>

namespace varnu {

int system_state = SYSTEM_BOOTING;

}  // namespace varnu
