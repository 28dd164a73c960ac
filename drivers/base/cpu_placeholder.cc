// PLACEHOLDER for the CPU subsystem's registration (driver-model issue,
// next wave; see <varnu/cpu.h>): with no device core there is nothing to
// register into, so every record is refused.  Weak, so a test can stand in
// a recording one.
#include <varnu/compiler.h>
#include <varnu/cpu.h>
#include <varnu/errno.h>

namespace varnu {

__weak int register_cpu(cpu *, int) { return -ENODEV; }

}  // namespace varnu
