// Windowed minimum and maximum: measurements and the three samples after
// each.  Plain constexpr data, shared by the host test and the in-image
// runner.
#pragma once

namespace minmax_cases {

struct sample {
  unsigned int t, v;
};

struct row {
  unsigned int t, v;  // the measurement
  unsigned int best;  // the result
  sample s[3];        // the samples afterwards
};

struct scenario {
  const char *name;
  bool max;           // running maximum (else minimum)
  unsigned int win;
  sample start;       // minmax_reset
  int nrows;
  row rows[8];
};

constexpr scenario scenarios[] = {
    {"minimum: choices from later quarters take over", false, 100, {0, 50}, 7,
     {{10, 60, 50, {{0, 50}, {0, 50}, {0, 50}}},
      {30, 70, 50, {{0, 50}, {30, 70}, {30, 70}}},    // second choice, 2nd quarter
      {60, 65, 50, {{0, 50}, {60, 65}, {60, 65}}},    // a better second choice
      {80, 68, 50, {{0, 50}, {60, 65}, {80, 68}}},    // third choice, 2nd half
      {101, 90, 65, {{60, 65}, {80, 68}, {101, 90}}}, // no new minimum for a window
      {105, 40, 40, {{105, 40}, {105, 40}, {105, 40}}},  // a new minimum resets
      {300, 99, 99, {{300, 99}, {300, 99}, {300, 99}}}}}, // a whole window of silence
    {"minimum: shifted twice", false, 40, {0, 10}, 3,
     {{11, 20, 10, {{0, 10}, {11, 20}, {11, 20}}},
      {31, 30, 10, {{0, 10}, {11, 20}, {31, 30}}},
      {55, 50, 30, {{31, 30}, {55, 50}, {55, 50}}}}},
    {"maximum: the mirror image", true, 100, {0, 50}, 5,
     {{10, 40, 50, {{0, 50}, {0, 50}, {0, 50}}},
      {30, 30, 50, {{0, 50}, {30, 30}, {30, 30}}},
      {60, 35, 50, {{0, 50}, {60, 35}, {60, 35}}},
      {101, 20, 35, {{60, 35}, {60, 35}, {101, 20}}},
      {120, 80, 80, {{120, 80}, {120, 80}, {120, 80}}}}},
    {"minimum: the boundaries of the quarter, the half and the window", false, 100, {0, 50}, 8,
     {{25, 60, 50, {{0, 50}, {0, 50}, {0, 50}}},        // not past the first quarter
      {26, 60, 50, {{0, 50}, {26, 60}, {26, 60}}},
      {50, 70, 50, {{0, 50}, {26, 60}, {26, 60}}},      // not past the half
      {51, 71, 50, {{0, 50}, {26, 60}, {51, 71}}},
      {100, 80, 50, {{0, 50}, {26, 60}, {51, 71}}},     // not past the window
      {101, 80, 60, {{26, 60}, {51, 71}, {101, 80}}},
      {201, 90, 80, {{101, 80}, {201, 90}, {201, 90}}}, // third choice just in
      {302, 95, 95, {{302, 95}, {302, 95}, {302, 95}}}}},
    {"minimum: time wraps", false, 100, {0xfffffff0u, 50}, 2,
     {{0x10, 60, 50, {{0xfffffff0u, 50}, {0x10, 60}, {0x10, 60}}},
      {0x60, 70, 60, {{0x10, 60}, {0x10, 60}, {0x60, 70}}}}},
};

}  // namespace minmax_cases
