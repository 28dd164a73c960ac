// PLACEHOLDER definitions behind service_placeholders.h (see there).
#include "service_placeholders.h"

namespace varnu {

service_placeholder_hooks service_placeholders;

int placeholder_current_pid() {
  return service_placeholders.current_pid ? service_placeholders.current_pid() : 0;
}

// placeholder_current_comm is shared with the registries' hooks: see
// registry_placeholders.cc.

}  // namespace varnu
