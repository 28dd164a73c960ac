// CPU 1 for in-image records, through the hot-plug core: cpu_up and
// cpu_down from process 1, and a short busy wait measured on Count.
// (Booted with "maxcpus=1", CPU 1 stays down until a record brings it up,
// so its first bring-up is the cold start.)
#pragma once

#include "ktest/testdev.h"

#include <mips/mipsregs.h>
#include <mips/processor.h>
#include <mips/time.h>
#include <varnu/cpuhotplug.h>
#include <varnu/smp.h>

extern "C" char bmips_wait_region[];

namespace varnu::ktest_cpu1 {

// Microseconds of this CPU's Count since `start` (a Count value).
inline unsigned long us_since(u32 start) {
  return (static_cast<u32>(read_c0_count()) - start) / (mips_hpt_frequency / 1000000);
}

inline void wait_us(unsigned long us) {
  const u32 start = static_cast<u32>(read_c0_count());
  while (us_since(start) < us) cpu_relax();
}

// Brings CPU 1 online: cpu_up's result.
inline int start() { return cpu_online(1) ? 0 : cpu_up(1); }

// Takes CPU 1 down: 0, or cpu_down's error, or -1 when it did not park
// (the test device's probe clears when CPU 1 reaches the WAIT of its dead
// loop).
inline int down() {
  ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(bmips_wait_region) + 4));
  ktest_dev::write(ktest_dev::PROBE_CTRL, 1);
  int ret = cpu_down(1);
  if (ret) return ret;
  for (int i = 0; i < 1000 && (ktest_dev::read(ktest_dev::PROBE_CTRL) & 1); i++) wait_us(100);
  return (ktest_dev::read(ktest_dev::PROBE_CTRL) & 1) ? -1 : 0;
}

}  // namespace varnu::ktest_cpu1
