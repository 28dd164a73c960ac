// PLACEHOLDER (terminals): no process has a controlling terminal yet, so
// there is nothing to hang up.  Weak, so the terminal layer's definition
// replaces it.
#include <varnu/compiler.h>
#include <varnu/tty_placeholder.h>

namespace varnu {

__weak void tty_vhangup_self() {}

}  // namespace varnu
