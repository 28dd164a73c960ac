/* Test programs: kernel-mode images entered at _start like the kernel
   image, with their exception vectors linked at the addresses the vectors
   take once thread 0's relocation register holds 0x80080800. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS { low PT_LOAD; text PT_LOAD; }
SECTIONS
{
  . = 0x80000000;
  .vec_reset : { KEEP(*(.vec_reset)) } :low
  . = 0x80000200;
  .vec_bev_refill : { KEEP(*(.vec_bev_refill)) } :low
  . = 0x80000380;
  .vec_bev_general : { KEEP(*(.vec_bev_general)) } :low
  . = 0x80000400;
  .vec_refill : { KEEP(*(.vec_refill)) } :low
  . = 0x80000580;
  .vec_general : { KEEP(*(.vec_general)) } :low
  . = 0x80000600;
  .vec_int : { KEEP(*(.vec_int)) } :low
  . = 0x80010000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  . = ALIGN(4096);
  .data : { *(.data .data.*) *(.rodata .rodata.*) *(.sdata .sdata.*) } :text
  . = ALIGN(4);
  .checklist : { __checklist_start = .; KEEP(*(.checklist)) __checklist_end = .; } :text
  . = ALIGN(16);
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.mdebug*) *(.comment) }
}
