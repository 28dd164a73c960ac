// PLACEHOLDER: the hooks the process-identifier code calls for services
// not built yet (see include/varnu/pid_placeholders.h); each goes when its
// owner lands.
#include <varnu/pid_placeholders.h>

namespace varnu {

pid_placeholder_hooks pid_placeholders;

}  // namespace varnu
