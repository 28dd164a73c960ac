/*
 * Connects the simulated console to the host. UART 0, firmware and user-program output are
 * buffered to stdout, UART 1 and 2 output goes to optional files, and UART 0 input comes from a
 * loaded file, an expect/send/wait script and raw terminal keys. poll flushes output, pushes file
 * input once, advances the script, then drains the terminal. Expect steps match against seen_,
 * which collects output only while steps remain. A wait step's deadline reaches the scheduler
 * through nextInputEvent.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace boardsim {

namespace {
// Keeping these at file scope lets the atexit handler restore the terminal on exit paths that skip
// the destructor.
termios savedTermios;
bool termiosSaved = false;
void restoreAtExit() {
  if (termiosSaved) tcsetattr(0, TCSANOW, &savedTermios);
}

// Handles script escapes \n, \r, \t, \e (ESC), \0 and \xHH, so for example \x41 gives A. Any other
// escaped character stands for itself, a trailing backslash is kept, and \x without two more
// characters yields nothing.
std::string unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      o += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': o += '\n'; break;
      case 'r': o += '\r'; break;
      case 't': o += '\t'; break;
      case 'e': o += '\x1b'; break;
      case '0': o += '\0'; break;
      case 'x':
        if (i + 2 < s.size()) {
          o += char(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default: o += c; break;
    }
  }
  return o;
}
}  // namespace

HostConsole::HostConsole() = default;

HostConsole::~HostConsole() {
  flush();
  restoreTerminal();
}

void HostConsole::restoreTerminal() {
  if (rawMode_) {
    tcsetattr(0, TCSANOW, &savedTermios);
    rawMode_ = false;
  }
}

void HostConsole::setInteractive(bool on) {
  interactive_ = on;
  // Raw mode needs a terminal; with redirected input, interactive_ is still set.
  if (!on || !isatty(0)) return;
  if (tcgetattr(0, &savedTermios) == 0) {
    termiosSaved = true;
    atexit(restoreAtExit);
    termios raw = savedTermios;
    // Turns off flow control, CR/NL translation, echo, line editing and signal keys, so keys such
    // as Ctrl-C and Ctrl-S reach the guest. VMIN = VTIME = 0 makes read return at once.
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) == 0) rawMode_ = true;
  }
}

bool HostConsole::loadInput(const std::string& path, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  pendingInput_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool HostConsole::loadScript(const std::string& path, std::string& err) {
  std::ifstream f(path);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  std::string line;
  unsigned n = 0;
  while (std::getline(f, line)) {
    ++n;
    // Blank lines and lines starting with # are skipped. The command ends at the first space and
    // the rest of the line is the argument, so "send  ls" sends " ls".
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') continue;
    size_t sp = line.find(' ', a);
    std::string cmd = line.substr(a, sp == std::string::npos ? std::string::npos : sp - a);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "expect") {
      script_.push_back({Step::Expect, unescape(arg)});
    } else if (cmd == "send") {
      script_.push_back({Step::Send, unescape(arg)});
    } else if (cmd == "wait") {
      Step s{Step::Wait, ""};
      s.ms = atof(arg.c_str());
      script_.push_back(s);
    } else {
      // Steps loaded before the bad line stay in script_.
      err = path + ":" + std::to_string(n) + ": unknown command \"" + cmd + "\" (expect, send, wait)";
      return false;
    }
  }
  return true;
}

void HostConsole::flush() {
  if (!out_.empty()) {
    fwrite(out_.data(), 1, out_.size(), stdout);
    out_.clear();
  }
  fflush(stdout);
  for (FILE* f : uartFile_)
    if (f) fflush(f);
}

void HostConsole::consoleOut(unsigned uart, uint8_t byte) {
  if (uart != 0) {
    if (uartFile_[uart]) fputc(byte, uartFile_[uart]);
    return;
  }
  out_ += char(byte);
  if (scriptPos_ < script_.size()) {
    seen_ += char(byte);
    // Once seen_ passes 64 KiB, only its last 32 KiB are kept.
    if (seen_.size() > 65536) seen_.erase(0, seen_.size() - 32768);
  }
  // Flushes every 4096 bytes, or at each newline when interactive.
  if (out_.size() >= 4096 || (interactive_ && byte == '\n')) flush();
}

void HostConsole::firmwareOut(const uint8_t* data, size_t n) {
  out_.append(reinterpret_cast<const char*>(data), n);
  if (scriptPos_ < script_.size()) seen_.append(reinterpret_cast<const char*>(data), n);
  flush();
}

void HostConsole::userOut(int fd, const uint8_t* data, size_t n) {
  if (fd == 2) {
    // Flushing stdout first keeps stderr text after everything printed before it.
    flush();
    fwrite(data, 1, n, stderr);
  } else {
    out_.append(reinterpret_cast<const char*>(data), n);
    if (out_.size() >= 4096) flush();
  }
}

void HostConsole::runScript(Machine& m) {
  while (scriptPos_ < script_.size()) {
    Step& s = script_[scriptPos_];
    if (s.kind == Step::Expect) {
      // Waits until the text appears, then consumes output through the match, so later steps match
      // only newer output.
      size_t at = seen_.find(s.text);
      if (at == std::string::npos) return;
      seen_.erase(0, at + s.text.size());
    } else if (s.kind == Step::Send) {
      m.uart[0]->pushInput(reinterpret_cast<const uint8_t*>(s.text.data()), s.text.size(), m.now());
      m.eventsDirty();
    } else {
      if (!waitArmed_) {
        // For example, 250 ms at a clockHz of 100000000 gives a deadline 25000000 ticks from now.
        waitUntil_ = m.now() + Ticks(s.ms * 1e-3 * double(m.cfg.clockHz));
        waitArmed_ = true;
        m.eventsDirty();
      }
      if (m.now() < waitUntil_) return;
      waitArmed_ = false;
      waitUntil_ = kNever;
      m.eventsDirty();
    }
    ++scriptPos_;
  }
}

bool HostConsole::poll(Machine& m) {
  flush();
  if (!pendingInput_.empty()) {
    m.uart[0]->pushInput(pendingInput_.data(), pendingInput_.size(), m.now());
    pendingInput_.clear();
    m.eventsDirty();
  }
  runScript(m);
  if (interactive_) {
    pollfd p{0, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      uint8_t buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        interactive_ = false;
        break;
      }
      std::vector<uint8_t> in;
      for (ssize_t i = 0; i < n; ++i) {
        uint8_t ch = buf[i];
        // escape_ persists across reads, so a Ctrl-A at the end of one read applies to the first
        // byte of the next.
        if (escape_) {
          escape_ = false;
          if (ch == 'x' || ch == 'X') {
            // Any remaining bytes of this read are discarded.
            m.requestExit(ExitReason::Quit, 0, "quit from the console (Ctrl-A x)");
            return true;
          }
          if (ch == 'd' || ch == 'D') {
            flush();
            fprintf(stderr, "\r\n%s", m.dumpState().c_str());
            continue;
          }
          if (ch == 'n' || ch == 'N') {
            m.injectNmi(0);
            continue;
          }
          if (ch == 'l' || ch == 'L') {
            flush();
            fprintf(stderr, "\r\n%s", m.dumpLog().c_str());
            continue;
          }
          in.push_back(ch);  // Ctrl-A Ctrl-A sends one Ctrl-A
          continue;
        }
        if (ch == 0x01) {
          escape_ = true;
          continue;
        }
        in.push_back(ch);
      }
      if (!in.empty()) {
        m.uart[0]->pushInput(in.data(), in.size(), m.now());
        m.eventsDirty();
      }
    }
  }
  // True while input can still arrive: a live terminal, unfinished script steps, or bytes that
  // UART 0 has not yet received.
  return interactive_ || scriptPos_ < script_.size() || m.uart[0]->inputPending() > 0;
}

}  // namespace boardsim
