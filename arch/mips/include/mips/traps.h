// Exception entry: the exception base and the handler table, their set-up
// (trap_init once, per_cpu_trap_init on every processor), the platform
// hooks, the C handlers that the stubs call, and the fatal-error report.
//
// The stubs (arch/mips/kernel/genex.S) call the handlers by their plain
// assembler names, given here.
#pragma once

#include <mips/register_frame.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct notifier;
struct raw_notifier_chain;
struct task_struct;
struct fpu_context;

// ---- The exception base and the table ---------------------------------------

// Handler address for each Cause exception code 0-31.
extern unsigned long exception_handlers[32] __asm__("exception_handlers");
extern unsigned long ebase;
// The value computed for HWREna by the last per_cpu_trap_init.
extern unsigned long hwrena;
// Virtual-coherency exceptions served by the R4000-style vector.
extern unsigned long vced_count __asm__("vced_count");
extern unsigned long vcei_count __asm__("vcei_count");
extern unsigned long ejtag_debug_buffer __asm__("ejtag_debug_buffer");

// Boot options.
extern int rdhwr_noopt;
extern int noulri;
extern int raw_show_trace;
int set_rdhwr_noopt(char *);
int ulri_disable(char *);
int nol1parity(char *);
int nol2parity(char *);
int set_raw_show_trace(char *);

// Platform hooks, each empty or a function.
extern void (*board_ebase_setup)();
extern void (*board_nmi_handler_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_be_init)();
extern void (*board_cache_error_setup)();
// Bus errors: (frame, whether a fix-up exists) -> one of the below.
extern int (*board_be_handler)(register_frame *regs, int is_fixup);
enum : int { MIPS_BE_DISCARD = 0, MIPS_BE_FIXUP = 1, MIPS_BE_FATAL = 2 };

// Exchanges entry `code` of the table atomically; returns the previous
// handler.  Code 0 on a processor with a dedicated interrupt vector also
// writes the jump at ebase + 0x200.
unsigned long set_except_vector(int code, void *addr);
// Copies code to ebase + offset and makes it fetchable.
void set_handler(unsigned long offset, const void *addr, unsigned long size);
// The cache-error vector, through the unmapped cached alias of ebase.
void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size);
// The cache-error vector's code (128 bytes at most), for the cache code to
// install with set_uncached_handler.
extern "C" char except_vec2_generic[], except_vec2_generic_end[];
// The vectored-interrupt template (from rollback_except_vec_vi, or from
// except_vec_vi without the idle-wait rollback, to except_vec_vi_end), the
// lui/ori pair that takes the handler's address, and the common rest.
extern "C" char rollback_except_vec_vi[], except_vec_vi[], except_vec_vi_lui[], except_vec_vi_ori[],
    except_vec_vi_end[], except_vec_vi_handler[];
// Vectored interrupts: not on these processors (a kernel bug).
void *set_vi_handler(int n, void (*addr)());

void trap_init();
void per_cpu_trap_init(bool is_boot_cpu);
int trap_pm_init();

// ---- NMI and EJTAG ------------------------------------------------------------

int register_nmi_notifier(notifier *nb);
// The chain the NMI handler calls before it reports the NMI.
extern raw_notifier_chain nmi_chain;
[[noreturn]] void nmi_exception_handler(register_frame *regs) __asm__("nmi_exception_handler");
void ejtag_exception_handler(register_frame *regs) __asm__("ejtag_exception_handler");

// ---- The C handlers -------------------------------------------------------------

void do_be(register_frame *regs) __asm__("do_be");
void do_ov(register_frame *regs) __asm__("do_ov");
void do_fpe(register_frame *regs, unsigned long fcr31) __asm__("do_fpe");
void do_bp(register_frame *regs) __asm__("do_bp");
void do_tr(register_frame *regs) __asm__("do_tr");
void do_ri(register_frame *regs) __asm__("do_ri");
void do_cpu(register_frame *regs) __asm__("do_cpu");
void do_msa_fpe(register_frame *regs, unsigned int msacsr) __asm__("do_msa_fpe");
void do_msa(register_frame *regs) __asm__("do_msa");
void do_mdmx(register_frame *regs) __asm__("do_mdmx");
void do_watch(register_frame *regs) __asm__("do_watch");
void do_mcheck(register_frame *regs) __asm__("do_mcheck");
void do_mt(register_frame *regs) __asm__("do_mt");
void do_dsp(register_frame *regs) __asm__("do_dsp");
void do_reserved(register_frame *regs) __asm__("do_reserved");
void do_ftlb() __asm__("do_ftlb");
// Address errors (the unaligned-access emulation).
void do_ade(register_frame *regs) __asm__("do_ade");

// The reporting stubs' line: "Got watch|mcheck|reserved at %08lx".
void trap_report_got(int which, unsigned long epc) __asm__("trap_report_got");

void do_trap_or_bp(register_frame *regs, unsigned int code, int si_code, const char *str);

// Load-linked/store-conditional emulation: 0 (emulated), a signal number,
// or -1 (not LL or SC).
int simulate_llsc(register_frame *regs, unsigned int opcode);
// The emulated link: set by LL, checked by SC, cleared at every switch.
extern unsigned int ll_bit;
extern task_struct *ll_task;

// The floating-point emulator's outcome as a signal: 1 when one was sent.
int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31);
void force_fcr31_sig(unsigned long fcr31, void *fault_addr, task_struct *tsk);
// Cause bits of an FCSR whose enables are set, plus unimplemented operation.
constexpr unsigned long fcr31_cause_mask(unsigned long x) { return ((x << 5) & 0x1f000) | 0x20000; }
int wait_on_fp_mode_switch(void *word);

// ---- Fatal errors --------------------------------------------------------------------

[[noreturn]] void die(const char *str, register_frame *regs);
inline void die_if_kernel(const char *str, register_frame *regs) {
  if (!user_mode(regs)) die(str, regs);
}
extern int die_counter;
void show_regs(register_frame *regs);
void __show_regs(const register_frame *regs);
void show_registers(register_frame *regs);
void show_stack(task_struct *task, unsigned long *sp);
void show_stacktrace(task_struct *task, const register_frame *regs);
void show_code(unsigned int *pc);
[[noreturn]] void cache_parity_error() __asm__("cache_parity_error");

// Coprocessor 2: default_cu2_call, registered last by trap_init.
extern notifier default_cu2_notifier;
int register_cu2_notifier(notifier *nb);
int cu2_notifier_call_chain(unsigned long val, void *v);

}  // namespace varnu
