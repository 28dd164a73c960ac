/* A small MIPS program for the ELF loader's tests: initialised data, a bss
   larger than a page, and (with WITH_INTERP) a reference into the
   interpreter so the link asks for one.  The tests load it; they never run
   it. */
#ifdef WITH_INTERP
extern int interp_data;
int *volatile interp_ref = &interp_data;
#endif

int counter = 7;
char big[20000];

void _start(void) {
  for (;;) counter += big[counter & 4095];
}
