// Windowed running minimum and maximum: the best value seen within a
// sliding time window, tracked with three samples (the best, and second
// and third choices taken from later parts of the window).  TCP keeps its
// minimum round-trip time with it.  No locking: the user serialises.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

struct minmax_sample {
  u32 t;  // time
  u32 v;  // value
};

struct minmax {
  minmax_sample s[3];
};

__always_inline u32 minmax_get(const minmax *m) { return m->s[0].v; }

// Starts over with one measurement as all three choices.
__always_inline u32 minmax_reset(minmax *m, u32 t, u32 meas) {
  minmax_sample val = {t, meas};
  m->s[2] = m->s[1] = m->s[0] = val;
  return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val);

}  // namespace varnu
