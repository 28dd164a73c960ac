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

#include <varnu/kmsg_dump.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace varnu::host {

namespace {
std::vector<printk_record> records;
size_t warnings_taken;  // records already searched by take_warning_texts
// Where the kernel log stood at the last printk_clear: messages that reach
// the log without passing printk_func (printk_deferred) are searched there.
log_dumper log_mark;

void mark_log_end() {
  log_mark = {};
  log_mark.active = true;
  kmsg_dump_rewind(&log_mark);
  log_mark.cur_seq = log_mark.next_seq;
  log_mark.cur_idx = log_mark.next_idx;
}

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
  log_dumper d = log_mark;
  char line[1024];
  size_t len;
  while (kmsg_dump_get_line(&d, false, line, sizeof line, &len))
    if (std::string(line, len).find(text) != std::string::npos) return true;
  return false;
}

bool printk_contains_at_level(int level, const std::string &text) {
  for (const printk_record &r : records)
    if (r.level == level && r.text.find(text) != std::string::npos) return true;
  // Messages that bypass printk (device messages) are only in the log;
  // its syslog form starts with the level.
  const std::string prefix = "<" + std::to_string(level) + ">";
  log_dumper d = log_mark;
  char line[1024];
  size_t len;
  while (kmsg_dump_get_line(&d, true, line, sizeof line, &len)) {
    std::string l(line, len);
    if (l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos) return true;
  }
  return false;
}

void printk_clear() {
  records.clear();
  warnings_taken = 0;
  mark_log_end();
}

// The kernel's warning report prints "WARNING: CPU: c PID: p at file:line
// function" and then the message as a message of its own.
std::vector<std::string> take_warning_texts() {
  std::vector<std::string> texts;
  const std::string head = "WARNING: CPU: ";
  for (size_t i = warnings_taken; i < records.size(); i++) {
    const std::string &t = records[i].text;
    if (t.compare(0, head.size(), head) != 0) continue;
    size_t at = t.find(" at ");
    if (at == std::string::npos) continue;
    std::string place = t.substr(at + 4);
    place = place.substr(0, place.find_first_of(" \n"));
    // A warning without a message goes on with the module list.
    std::string msg = i + 1 < records.size() ? records[i + 1].raw : "";
    if (i + 1 < records.size() && records[i + 1].text.rfind("Modules linked in:", 0) == 0) msg.clear();
    texts.push_back(place + ": " + msg);
  }
  warnings_taken = records.size();
  return texts;
}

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
