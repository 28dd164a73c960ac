// PLACEHOLDER: wake-up sources belong to power management, not built yet.
// These stand-ins keep a named record with an active flag so that epoll's
// bookkeeping runs; nothing holds off suspend.  Power management's real
// wakeup_source_register, __pm_stay_awake and __pm_relax replace them.
#pragma once

namespace varnu {

struct wakeup_source {
  char name[32];
  bool active;
};

wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(wakeup_source *ws);
void __pm_stay_awake(wakeup_source *ws);
void __pm_relax(wakeup_source *ws);

}  // namespace varnu
