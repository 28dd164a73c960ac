// The example case tables, as GoogleTest tests on the host.
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/ktest_example_cases.h"
