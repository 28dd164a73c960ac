// Rate-limit scenarios: bursts of events at given tick counts and what
// each burst gets.  Plain constexpr data, shared by the host test and the
// in-image runner.
#pragma once

namespace ratelimit_cases {

struct burst {
  unsigned long now;  // tick count during the burst
  int events;         // events in the burst
  int allowed;        // how many of them (the first ones) are allowed
  int reported;       // "%d callbacks suppressed" printed with this count
                      // at the burst's first event; 0: nothing printed
};

struct scenario {
  const char *name;
  int interval;
  int burst_limit;
  unsigned long flags;
  int nbursts;
  burst bursts[6];
  int released;  // lines reported when the state is released; 0: none
};

constexpr scenario scenarios[] = {
    {"10 per 5000 ticks", 5000, 10, 0, 4,
     {{1000, 10, 10, 0},     // the burst
      {1010, 5, 0, 0},       // refused in the same interval
      {6000, 1, 0, 0},       // begin + interval is not yet after it
      {6001, 2, 2, 6}},      // first event after the interval: report, allowed
     0},
    {"burst 0 refuses every event", 100, 0, 0, 3,
     {{50, 3, 0, 0}, {120, 2, 0, 0}, {151, 2, 0, 5}}, 0},
    {"interval 0 never limits", 0, 0, 0, 2, {{1, 50, 50, 0}, {2, 50, 50, 0}}, 0},
    {"report on release", 100, 2, 1, 4,
     {{10, 5, 2, 0}, {111, 4, 2, 0}, {300, 1, 1, 0}, {301, 3, 1, 0}}, 7},
    {"across the wrap of the tick counter", 100, 1, 0, 4,
     {{0xffffffc0ul, 3, 1, 0}, {0x24, 2, 0, 0}, {0x25, 2, 1, 4}, {0x30, 1, 0, 0}}, 0},
    {"a start at tick 0 is no start", 100, 1, 0, 3,
     {{0, 2, 1, 0}, {90, 1, 0, 0}, {191, 1, 1, 2}}, 0},
};

}  // namespace ratelimit_cases
