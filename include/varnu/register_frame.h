// The registers an entry into the kernel saves, for the generic code that
// reads or changes them (signal delivery, system-call restart).
#pragma once

#include <mips/register_frame.h>
