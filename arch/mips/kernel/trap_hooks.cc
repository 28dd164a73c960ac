// The platform's hooks into the exception set-up and the bus-error
// handler; each is empty or a function (mips/traps.h).
#include <mips/traps.h>

namespace varnu {

void (*board_ebase_setup)();
void (*board_nmi_handler_setup)();
void (*board_ejtag_handler_setup)();
void (*board_be_init)();
void (*board_cache_error_setup)();
int (*board_be_handler)(register_frame *regs, int is_fixup);

}  // namespace varnu
