// PLACEHOLDER wake-up sources for epoll until power management provides
// them (see eventpoll_placeholders.h).
#include "eventpoll_placeholders.h"

#include <varnu/compiler.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// The record comes back zeroed, so the name needs no explicit terminator. At most 31 bytes are
// copied, which leaves the last byte NUL; a 40-byte name keeps its first 31. Allocation failure
// returns null, and __pm_stay_awake and __pm_relax ignore a null record.
__weak wakeup_source *wakeup_source_register(const char *name) {
  wakeup_source *ws = static_cast<wakeup_source *>(kzalloc(sizeof(wakeup_source), GFP_KERNEL));
  if (ws) {
    size_t n = strlen(name);
    if (n >= sizeof(ws->name)) n = sizeof(ws->name) - 1;
    memcpy(ws->name, name, n);
  }
  return ws;
}

__weak void wakeup_source_unregister(wakeup_source *ws) { kfree(ws); }

__weak void __pm_stay_awake(wakeup_source *ws) {
  if (ws) ws->active = true;
}

__weak void __pm_relax(wakeup_source *ws) {
  if (ws) ws->active = false;
}

}  // namespace varnu
