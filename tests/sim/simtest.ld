/* The hand-written test image: linked like the kernel image (kseg0 at
   0x80010000, entered at its ELF entry point). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(simtest_entry)
PHDRS { text PT_LOAD FLAGS(7); }
SECTIONS
{
  . = 0x80010000;
  .text : { *(.text.entry) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  .data : { *(.data .data.*) } :text
  . = ALIGN(16);
  .bss : { *(.bss .bss.*) *(COMMON) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.mdebug*) *(.comment) *(.note*) }
}
