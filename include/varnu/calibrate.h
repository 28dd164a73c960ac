// Delay-loop calibration (see init/calibrate.cc).
#pragma once

#include <varnu/percpu.h>

#include <varnu/cpumask.h>

namespace varnu {

// Delay-loop passes per tick: of the processor that calibrated last, of
// each processor (0 until it calibrated), and the "lpj=" preset (0: none).
extern unsigned long loops_per_jiffy;
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
extern unsigned long preset_lpj;
// Set once the first calibration printed its line.
extern bool calibration_printed;

// Calibrates the calling processor (interrupts on, the tick running) or
// takes its earlier result or the preset; the first calibration of the
// system prints the BogoMIPS line.
void calibrate_delay();
// The measurement against the tick.
unsigned long calibrate_delay_converge();

}  // namespace varnu
