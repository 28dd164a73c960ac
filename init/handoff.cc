// What the entry routine keeps of the firmware hand-off, and the start-up
// state of the boot sequence.
#include <mips/bootinfo.h>
#include <varnu/init.h>
#include <varnu/start_kernel.h>

namespace varnu {

// Stored before the zero-initialised data is cleared: boot-only
// initialised data, so the clearing cannot erase them.
u32 cfe_handle __asm__("cfe_handle") __initdata = 0;
u32 cfe_entry __asm__("cfe_entry") __initdata = 0;
u32 cfe_seal __asm__("cfe_seal") __initdata = 0;

// Stored after the clearing.
u32 fw_arg0 __asm__("fw_arg0");
u32 fw_arg1 __asm__("fw_arg1");
u32 fw_arg2 __asm__("fw_arg2");
u32 fw_arg3 __asm__("fw_arg3");

char boot_command_line[4096] __initdata;
char command_line[4096] __initdata;

system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
bool static_key_initialized;

}  // namespace varnu
