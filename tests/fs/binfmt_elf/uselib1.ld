/* One loadable segment holding everything: a library uselib accepts. */
PHDRS { text PT_LOAD FILEHDR PHDRS; }
SECTIONS {
  . = 0x20000000 + SIZEOF_HEADERS;
  .text : { *(.text*) } :text
  .data : { *(.data*) *(.sdata*) } :text
  .bss : { *(.bss*) *(.sbss*) *(COMMON) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.gnu.attributes) *(.pdr) *(.comment) *(.mdebug*) }
}
