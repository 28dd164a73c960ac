// PLACEHOLDER: render_sigset_t belongs to the /proc process status files
// (fs/proc/array.cc); this weak stand-in prints the same text until that
// file provides it, and goes then.
#include <varnu/compiler.h>
#include <varnu/sched/sigset.h>
#include <varnu/seq_file.h>
#include <varnu/signalfd.h>

namespace varnu {

__weak void render_sigset_t(seq_file *m, const char *header, sigset_t *set) {
  seq_puts(m, header);
  for (int i = NSIGNALS; i > 0; i -= 4) {
    int x = 0;
    for (int b = 0; b < 4; b++)
      if (sigismember(set, i - 3 + b)) x |= 1 << b;
    seq_putc(m, static_cast<char>("0123456789abcdef"[x]));
  }
  seq_putc(m, '\n');
}

}  // namespace varnu
