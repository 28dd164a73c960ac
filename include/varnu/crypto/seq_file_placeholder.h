// PLACEHOLDER for the sequence-file library and the proc root (pseudo
// filesystems issue): a fixed output buffer that the show operations of
// /proc/crypto write into, with the two writers they use.  The pseudo
// filesystems issue replaces this header with the real seq_file and
// registers "crypto" in the proc root (crypto_init_proc).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct seq_file {
  char *buf;
  size_t size;
  size_t count;  // bytes written (stops growing at size; overflow is flagged)
  bool overflow;
  loff_t index;
  void *private_;
};

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_puts(seq_file *m, const char *s);

}  // namespace varnu
