// PLACEHOLDER definitions of the neighbouring services declared in
// <varnu/irq_placeholders.h>; each goes when its owner's issue lands.
#include <varnu/irq_placeholders.h>

namespace varnu {

int (*smpboot_placeholder_create)(smp_hotplug_thread *plug_thread);

int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread) {
  return smpboot_placeholder_create ? smpboot_placeholder_create(plug_thread) : 0;
}

}  // namespace varnu
