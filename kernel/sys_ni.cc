// The system-call function of the numbers this system does not provide.
#include <varnu/errno.h>
#include <varnu/syscalls.h>

namespace varnu {

extern "C" long sys_ni_syscall() { return -ENOSYS; }

}  // namespace varnu
