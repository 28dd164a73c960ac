// The test image's run of the initcalls, once per boot.  The image stops
// before process 1, so no initcall runs unless a record asks for it; the
// records that need the image's initcalls to have run (the algorithms the
// crypto initcalls register, the scatterlist pools) share one run, in
// whichever order the selection runs them.
#pragma once

namespace varnu {

// Runs the pre-processor-start run and the initcall levels as process 1
// will (interrupts enabled, every interrupt line masked), unless they ran
// already in this boot.  after_early, if given, is called between the two
// runs.  Returns true if this call ran them.
bool ktest_boot_initcalls(void (*after_early)() = nullptr);

}  // namespace varnu
