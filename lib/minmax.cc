// Windowed running minimum and maximum over three samples.
#include <varnu/minmax.h>

namespace varnu {

// Ages the three choices by the new sample's time and returns the best.
u32 minmax_subwin_update(minmax *m, u32 win, const minmax_sample *val) {
  u32 dt = val->t - m->s[0].t;

  if (dt > win) {
    // The best has left the window: the second choice takes over, and the
    // third; if that is out of the window too, once more.
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = *val;
    if (val->t - m->s[0].t > win) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = *val;
    }
  } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
    // A second choice from the second quarter of the window.
    m->s[2] = m->s[1] = *val;
  } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
    // A third choice from the second half.
    m->s[2] = *val;
  }
  return m->s[0].v;
}

u32 minmax_running_max(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  if (val.v >= m->s[0].v || val.t - m->s[2].t > win) return minmax_reset(m, t, meas);

  if (val.v >= m->s[1].v)
    m->s[2] = m->s[1] = val;
  else if (val.v >= m->s[2].v)
    m->s[2] = val;

  return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(minmax *m, u32 win, u32 t, u32 meas) {
  minmax_sample val = {t, meas};

  if (val.v <= m->s[0].v || val.t - m->s[2].t > win) return minmax_reset(m, t, meas);

  if (val.v <= m->s[1].v)
    m->s[2] = m->s[1] = val;
  else if (val.v <= m->s[2].v)
    m->s[2] = val;

  return minmax_subwin_update(m, win, &val);
}

}  // namespace varnu
