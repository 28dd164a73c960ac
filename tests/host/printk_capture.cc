// Host port: the capture of kernel messages for tests.  printk is the
// kernel's own (the log buffer and consoles of kernel/printk); the port
// installs a capture as every CPU's printk_func, which records each message
// as printk received it (with its first level marker parsed out) and then
// hands it to the kernel's vprintk_default.  VARNU_HOST_PRINTK=1 in the
// environment also echoes the messages to stderr.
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

int capture_vprintk(const char *fmt, va_list args) {
  char buf[1024];
  va_list ap;
  va_copy(ap, args);
  vscnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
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
  if (cont && !records.empty()) {
    records.back().text += text;
    records.back().raw += buf;
  } else {
    records.push_back({level, text, buf});
  }
  static const bool echo = getenv("VARNU_HOST_PRINTK") != nullptr;
  if (echo) fprintf(stderr, "printk: <%d>%s%s", level, text, text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n");
  return vprintk_default(fmt, args);
}
}  // namespace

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

void printk_capture_install() {
  printk_func[0] = capture_vprintk;
  printk_func[1] = capture_vprintk;
}

}  // namespace varnu::host
