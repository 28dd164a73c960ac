/* A stand-in program interpreter for the ELF loader's tests: a shared
   object with its own data and bss and an entry point.  Loaded, never run. */
int interp_data = 3;
int interp_bss[3000];

void _start(void) {
  for (;;) interp_bss[interp_data & 1023]++;
}
