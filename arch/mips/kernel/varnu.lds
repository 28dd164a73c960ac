/* Layout of the kernel image.  Linked at 0x80010000 (physical 0x10000): the
   exception vectors occupy physical 0-0x7FF and the space up to 0x10000 is
   kept for the reset and warm-restart stubs.  The first 1024 bytes of the
   text are reserved; __kernel_entry follows them. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS {
  text PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x80010000;
  _text = .;
  _stext = .;
  .text : {
    KEEP(*(.text.reserved))
    . = 1024;  /* section-relative: _text + 1024 */
    KEEP(*(.text.head))
    *(.text.hot .text.hot.*)
    *(.text .text.*)
    /* Where a sleeping or spinning task waits, for the stack walkers. */
    . = ALIGN(8);
    __sched_text_start = .; *(.sched.text) __sched_text_end = .;
    __lock_text_start = .; *(.spinlock.text) __lock_text_end = .;
    __cpuidle_text_start = .; *(.cpuidle.text) __cpuidle_text_end = .;
    *(.fixup)
  } :text
  _etext = .;

  . = ALIGN(16);
  __ex_table : {
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
  } :text

  /* Bus-error fix-ups: the same format; empty in this image. */
  . = ALIGN(4);
  __dbe_table : {
    __start___dbe_table = .;
    KEEP(*(__dbe_table))
    __stop___dbe_table = .;
  } :text

  . = ALIGN(4096);
  __start_rodata = .;
  .rodata : {
    *(.rodata .rodata.*)
    /* The built-in kernel and module parameters, in link order. */
    . = ALIGN(4);
    __start___param = .;
    KEEP(*(__param))
    __stop___param = .;
  } :text
  /* The image's ELF notes (its build identifier), shown in /sys/kernel/notes. */
  . = ALIGN(4);
  .notes : {
    __start_notes = .;
    KEEP(*(.note.gnu.build-id))
    __stop_notes = .;
  } :text
  __end_rodata = .;

  . = ALIGN(4096);
  _sdata = .;
  /* The static per-CPU variables: the first chunk copies them per CPU. */
  .data..percpu : {
    __per_cpu_start = .;
    KEEP(*(.data..percpu))
    . = ALIGN(16);
    __per_cpu_end = .;
  } :text
  . = ALIGN(16);
  .data : {
    *(.data..init_task)
    *(.data .data.*)
    *(.sdata .sdata.*)
    /* Data that hibernation does not save (none yet). */
    . = ALIGN(4096);
    __nosave_begin = .;
    *(.data..nosave)
    . = ALIGN(4096);
    __nosave_end = .;
  } :text
  _edata = .;

  /* Boot-only code and data, released after the first program starts. */
  . = ALIGN(4096);
  __init_begin = .;
  .init.text : { _sinittext = .; *(.init.text .init.text.*) _einittext = .; } :text
  .init.data : {
    *(.init.data .init.data.*)
    . = ALIGN(4);
    __setup_start = .; KEEP(*(.init.setup)) __setup_end = .;
    __initcall_start = .;
    KEEP(*(.initcallearly.init)) __initcall0_start = .;
    KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init)) __initcall1_start = .;
    KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init)) __initcall2_start = .;
    KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init)) __initcall3_start = .;
    KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init)) __initcall4_start = .;
    KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init)) __initcall5_start = .;
    KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init)) KEEP(*(.initcallrootfs.init))
    __initcall6_start = .;
    KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init)) __initcall7_start = .;
    KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init)) __initcall_end = .;
    __con_initcall_start = .; KEEP(*(.con_initcall.init)) __con_initcall_end = .;
    __ktest_start = .; KEEP(*(.ktest)) __ktest_end = .;
  } :text
  . = ALIGN(4096);
  __init_end = .;

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_stop = .;
  } :text
  . = ALIGN(4096);
  _end = .;

  /* Global constructors would need running before start_kernel; the kernel
     has none (every global is constant-initialised). */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "kernel objects must not need global constructors")

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.MIPS.options) *(.options) *(.pdr) *(.reginfo)
    *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.gnu.attributes) *(.comment)
  }
  .mdebug.abi32 0 : { KEEP(*(.mdebug.abi32)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_frame 0 : { *(.debug_frame) }
}
