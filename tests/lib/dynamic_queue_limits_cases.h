// Dynamic-queue-limit scenarios: a queue driven through queuings,
// completions and tick changes, with the limit and the available room
// after every step.  The dql starts zero-filled and is set up with
// dql_init(hold 1000) at tick 1000.  Plain constexpr data, shared by the
// host test and the in-image runner.
#pragma once

namespace dql_cases {

enum op_kind : char { QUEUE = 'q', COMPLETE = 'c', TICK = 't', MIN_LIMIT = 'm' };

struct step {
  op_kind op;
  unsigned int n;     // objects, the new tick count, or the minimum limit
  int times;          // the step repeated this often
  unsigned int limit; // afterwards
  int avail;          // afterwards
};

struct scenario {
  const char *name;
  int nsteps;
  step steps[16];
};

constexpr scenario scenarios[] = {
    {"a drained queue that was over its limit raises the limit", 5,
     {{QUEUE, 100, 1, 0, -100},
      {COMPLETE, 100, 1, 100, 100},  // over by 100 and now empty: +100
      {QUEUE, 300, 1, 100, -200},
      {COMPLETE, 150, 1, 100, -50},  // still in progress: over-limit 200 kept
      {COMPLETE, 150, 1, 300, 300}}}, // drained: + the previous over-limit 200
    {"steady slack comes off only after the hold time", 16,
     {{QUEUE, 300, 1, 0, -300},
      {COMPLETE, 300, 1, 300, 300},
      {QUEUE, 300, 1, 300, 0},
      {COMPLETE, 100, 1, 300, 100},
      {QUEUE, 100, 1, 300, 0},
      {COMPLETE, 100, 1, 300, 100},  // slack 100 seen
      {TICK, 2000, 1, 300, 100},
      {QUEUE, 100, 1, 300, 0},
      {COMPLETE, 100, 1, 300, 100},  // hold time reached, not passed
      {TICK, 2001, 1, 300, 100},
      {QUEUE, 100, 1, 300, 0},
      {COMPLETE, 100, 1, 200, 0},    // passed: down by the least slack
      {QUEUE, 100, 1, 200, -100},
      {COMPLETE, 100, 1, 200, 0},    // over the new limit: no slack (0)
      {QUEUE, 100, 1, 200, -100},
      {COMPLETE, 100, 1, 200, 0}}},  // the least slack stays 0
    {"while over the limit, the last queuing's size counts as slack", 7,
     {{QUEUE, 300, 1, 0, -300},
      {COMPLETE, 300, 1, 300, 300},
      {QUEUE, 400, 1, 300, -100},
      {COMPLETE, 100, 1, 300, 0},    // over by 100
      {QUEUE, 50, 1, 300, -50},
      {TICK, 2001, 1, 300, -50},
      {COMPLETE, 100, 1, 0, -250}}},  // slack max(200, 400 - 100) comes off
    {"the limit stops at the maximum", 2,
     {{QUEUE, 0x0fffffff, 8, 0, -0x7ffffff8}, {COMPLETE, 0x7ffffff8, 1, 0x70000000, 0x70000000}}},
    {"the limit stops at the minimum", 3,
     {{MIN_LIMIT, 50, 1, 0, 0}, {QUEUE, 10, 1, 0, -10}, {COMPLETE, 10, 1, 50, 50}}},
};

}  // namespace dql_cases
