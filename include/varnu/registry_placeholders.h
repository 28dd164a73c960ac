// PLACEHOLDER: services of subsystems that are not built yet, as the
// kernel parameters, sysctl handlers, resource trees and memory remapping
// need them.  Each hook or declaration names what replaces it; a hook left
// unset gives the answer noted beside it.  The kernel itself never sets the
// hooks; host tests do.  When the real service lands, its callers switch to
// it and the hook goes.
//
// The declarations further down carry the services' real names; their
// definitions in kernel/registry_placeholders.cc are weak, so the owner's
// real definition takes over without a link conflict (the owner then
// deletes the placeholder and this declaration).
#pragma once

#include <varnu/capability.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;

struct registry_placeholder_hooks {
  // The current task's command name (tasks).  Unset: "swapper/0".
  const char *(*current_comm)();
  // Did this block come from the slab allocator rather than from boot
  // memory (page descriptors)?  Unset: yes.
  bool (*is_slab_object)(const void *p);
  // The platform's fixed-window mapping and its undo (platform start-up):
  // unset: 0 (no window) and 0 (not a window address).
  void *(*plat_ioremap)(phys_addr_t phys, unsigned long size, unsigned long cache_attr);
  int (*plat_iounmap)(const void *addr);
  // A new mapping in the kernel's virtual-mapping area and its undo
  // (virtual memory): unset: NULL and nothing.
  void *(*ioremap)(phys_addr_t phys, phys_addr_t size, unsigned long cache_attr);
  void (*iounmap)(const void *addr);
  // Does the address lie in the kernel's virtual-mapping area (virtual
  // memory)?  Unset: no.
  bool (*is_vmalloc_addr)(const void *addr);
};
extern registry_placeholder_hooks registry_placeholders;

const char *placeholder_current_comm();

}  // namespace varnu
