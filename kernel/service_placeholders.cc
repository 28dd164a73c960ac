// PLACEHOLDER definitions behind service_placeholders.h (see there).
#include "service_placeholders.h"

namespace varnu {

service_placeholder_hooks service_placeholders;

int placeholder_current_pid() {
  return service_placeholders.current_pid ? service_placeholders.current_pid() : 0;
}

const char *placeholder_current_comm() {
  return service_placeholders.current_comm ? service_placeholders.current_comm() : "swapper/0";
}

bool placeholder_capable(int cap) { return service_placeholders.capable && service_placeholders.capable(cap); }

}  // namespace varnu
