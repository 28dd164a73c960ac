/* Two loadable segments: a library uselib refuses. */
PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }
SECTIONS {
  . = 0x20000000 + SIZEOF_HEADERS;
  .text : { *(.text*) } :text
  . = ALIGN(4096) + (. & 4095);
  .data : { *(.data*) *(.sdata*) } :data
  .bss : { *(.bss*) *(.sbss*) *(COMMON) } :data
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.gnu.attributes) *(.pdr) *(.comment) *(.mdebug*) }
}
