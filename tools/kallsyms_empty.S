/* An empty kernel symbol table: the first link of an image, whose symbols
   tools/kallsyms.py then turns into the real table. */
	.section .rodata
	.balign 4
	.globl	kallsyms_num_syms, kallsyms_relative_base, kallsyms_offsets, kallsyms_markers
	.globl	kallsyms_token_index, kallsyms_names, kallsyms_token_table
kallsyms_num_syms:
	.long	0
kallsyms_relative_base:
	.long	0
kallsyms_offsets:
kallsyms_markers:
	.long	0
kallsyms_token_index:
	.short	0
kallsyms_names:
kallsyms_token_table:
	.byte	0
	.balign 4
