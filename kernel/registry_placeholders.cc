// PLACEHOLDER definitions for include/varnu/registry_placeholders.h: the
// hooks (set only by host tests) and weak stand-ins, under their real
// names, for services other issues own.  A real definition elsewhere
// overrides the weak one at link time; its issue then deletes the stand-in
// here and the declaration in the header.
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/registry_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/sysctl.h>

#include "service_placeholders.h"

namespace varnu {

registry_placeholder_hooks registry_placeholders;

// Both hook tables (the registries' and the kernel log's) answer this;
// a test sets one of them.
const char *placeholder_current_comm() {
  if (registry_placeholders.current_comm != nullptr) return registry_placeholders.current_comm();
  return service_placeholders.current_comm != nullptr ? service_placeholders.current_comm() : "swapper/0";
}

// PLACEHOLDER for the cache attribute of cacheable mappings (PTE bits
// 9-11), which the cache set-up takes from the processor's K0 field:
// attribute 3, cacheable.
__weak unsigned long _page_cachable_default = 3UL << 9;

}  // namespace varnu
