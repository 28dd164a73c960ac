// Host port: kernel messages.
// PLACEHOLDER for printk and the kernel log buffer: the printk issue
// replaces this file.  Until then each printk call is formatted with the
// kernel's own vscnprintf and kept as one record with its level for tests
// to inspect;
// VARNU_HOST_PRINTK=1 in the environment also echoes the records to stderr.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/printk.h>
#include <varnu/sprintf.h>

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

std::string printk_raw() {
  std::string s;
  for (const printk_record &r : records) s += r.raw;
  return s;
}

}  // namespace varnu::host

namespace varnu {

int vprintk(const char *fmt, va_list args) {
  char buf[1024];
  vscnprintf(buf, sizeof buf, fmt, args);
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
  auto &records = const_cast<std::vector<host::printk_record> &>(host::printk_log());
  if (cont && !records.empty()) {
    records.back().text += text;
    records.back().raw += buf;
  } else {
    records.push_back({level, text, buf});
  }
  static const bool echo = getenv("VARNU_HOST_PRINTK") != nullptr;
  if (echo) fprintf(stderr, "printk: <%d>%s%s", level, text, text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n");
  return static_cast<int>(strlen(text));
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace varnu
