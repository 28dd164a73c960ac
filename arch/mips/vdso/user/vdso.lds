/* The vDSO image: one read+execute segment from address 0; the text at
   0x240 ends with the two signal-return trampolines at 0x550 and 0x558;
   the segment covers the first 0x628 bytes. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(__vdso_clock_gettime)

PHDRS
{
	abiflags	0x70000003;
	reginfo		0x70000000;
	text		PT_LOAD FILEHDR PHDRS FLAGS(5);
	dynamic		PT_DYNAMIC FLAGS(4);
	note		PT_NOTE FLAGS(4);
	eh_frame_hdr	PT_GNU_EH_FRAME FLAGS(4);
}

SECTIONS
{
	. = SIZEOF_HEADERS;
	.MIPS.abiflags	: { *(.MIPS.abiflags) }		:text :abiflags
	.reginfo	: { *(.reginfo) }		:text :reginfo
	.hash		: { *(.hash) }			:text
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }
	.note		: { *(.note.*) }		:text :note
	.got . : SUBALIGN(4) { *(.got) }	:text

	. = 0x240;
	.text		: {
		*(.text)
		. = 0x310;
		*(.text.trampolines)
	}						:text
	.dynamic	: { *(.dynamic) }		:text :dynamic
	.eh_frame_hdr	: { *(.eh_frame_hdr) }		:text :eh_frame_hdr
	.rest		: { *(.rodata*) *(.data*) *(.sdata*) *(.bss*) *(.sbss*) *(.scommon) *(COMMON) } :text

	/DISCARD/	: { *(.comment) *(.pdr) *(.gnu.attributes) *(.MIPS.options) *(.eh_frame) *(.rel.dyn) }
}

ASSERT(ADDR(.text) == 0x240, "the vDSO text must start at 0x240");
ASSERT(__vdso_rt_sigreturn == 0x550, "rt_sigreturn trampoline at 0x550");
ASSERT(__vdso_sigreturn == 0x558, "sigreturn trampoline at 0x558");
