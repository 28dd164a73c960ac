// PLACEHOLDER for the tick counter (interrupts-and-time issue): the
// variable only; nothing advances it yet.  Host tests set it directly.
#include <varnu/jiffies.h>

namespace varnu {

unsigned long jiffies;

}  // namespace varnu
