// The parameter types' case table, as an in-image suite of the test image.
#include "kernel/params_cases.h"
