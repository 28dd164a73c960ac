// The example case tables, as an in-image suite of the test image.
#include "host/ktest_example_cases.h"
