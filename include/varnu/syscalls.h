// System-call functions.  The processor's system-call table names each
// function by its plain symbol, so every system-call function is declared
// extern "C" (still inside namespace varnu): a function given C++ linkage
// would be invisible to the table and its number would fail with ENOSYS.
// The owners declare their functions in their own headers; a build check
// (tests/arch/mips/kernel/syscall_table_check.py) lists the table's
// entries and refuses a sys_* function of C++ linkage in the image.
#pragma once

#include <varnu/types.h>

namespace varnu {

extern "C" {
// The table's entry for the numbers that have no function: -ENOSYS.
long sys_ni_syscall();
}

}  // namespace varnu
