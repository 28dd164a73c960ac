// Host port: kernel messages.
//
// PLACEHOLDER for printk and the kernel log buffer (the printk issue), and
// an interim version of the host port's stand-in with the same interface
// (host/standins.h); the port's version replaces this file when both are
// merged.  Each message is formatted by the host C library and kept as one
// record with its level.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/standins.h"

#include <varnu/printk.h>

namespace varnu::host {

namespace {
std::vector<printk_record> records;
}

const std::vector<printk_record> &printk_log() { return records; }

bool printk_contains(const std::string &text) {
  for (const printk_record &r : records)
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

void printk_clear() { records.clear(); }

}  // namespace varnu::host

namespace varnu {

int vprintk(const char *fmt, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  const char *text = buf;
  int level = -1;
  bool cont = false;
  if (text[0] == '\001' && text[1]) {
    if (text[1] >= '0' && text[1] <= '7')
      level = text[1] - '0';
    else if (text[1] == 'c')
      cont = true;
    text += 2;
  }
  if (cont && !host::records.empty())
    host::records.back().text += text;
  else
    host::records.push_back({level, text});
  return static_cast<int>(std::strlen(text));
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace varnu
