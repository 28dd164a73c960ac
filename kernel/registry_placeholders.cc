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

namespace varnu {

registry_placeholder_hooks registry_placeholders;

bool placeholder_capable(int cap) {
  return registry_placeholders.capable != nullptr && registry_placeholders.capable(cap);
}

const char *placeholder_current_comm() {
  return registry_placeholders.current_comm != nullptr ? registry_placeholders.current_comm() : "swapper/0";
}

// PLACEHOLDER for the taint word of the panic code (kernel log issue):
// flags are set atomically and never cleared.
namespace {
unsigned long placeholder_tainted_mask;
}

__weak void add_taint(unsigned flag, int) { set_bit(flag, &placeholder_tainted_mask); }

__weak unsigned long get_taint() { return READ_ONCE(placeholder_tainted_mask); }

// PLACEHOLDER for the /proc/sys file code (pseudo filesystems), which
// registers tables and serves their rows: until it exists no table can be
// registered.
__weak ctl_table_header *register_sysctl_table(ctl_table *) { return nullptr; }

// PLACEHOLDER for the cache attribute of cacheable mappings (PTE bits
// 9-11), which the cache set-up takes from the processor's K0 field:
// attribute 3, cacheable.
__weak unsigned long _page_cachable_default = 3UL << 9;

// PLACEHOLDER for device-managed records (driver model): without a driver
// model no record can be attached, so allocation fails and the managed
// requests report -ENOMEM (or no resource).
__weak void *devres_alloc_node(dr_release_t, size_t, gfp_t, int) { return nullptr; }

__weak void devres_free(void *) {}

__weak void devres_add(device *, void *) {}

__weak int devres_destroy(device *, dr_release_t, dr_match_t, void *) { return -ENOENT; }

__weak int devres_release(device *, dr_release_t, dr_match_t, void *) { return -ENOENT; }

// PLACEHOLDER for the driver model's device messages: the text without the
// driver and device names.
__weak void dev_err(const device *, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf = {fmt, &args};
  printk(KERN_ERR "%pV", &vaf);
  va_end(args);
}

}  // namespace varnu
