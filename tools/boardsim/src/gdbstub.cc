/*
 * Serves the gdb remote protocol over one loopback TCP connection. listen accepts a single client.
 * serve then loops: readPacket frames each packet, handle answers it, and continue or step
 * commands run the Machine through resumeAndWait before a stop reply or a W exit packet is sent.
 * Register and memory commands act on the hardware thread in gthread_, which H, vCont and stop
 * replies update; gdb thread numbers are gthread_ + 1. Breakpoints live in the machine's list, and
 * each change resets the decoded code. After a detach or disconnect, serve clears the breakpoints
 * and runs the machine to its end.
 */
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace boardsim {

namespace {
// Lower-case hex digits used for every hex encoding the stub sends.
const char* hexd = "0123456789abcdef";

// Encodes v as eight hex digits, least significant byte first: 0x12345678 becomes "78563412". le32
// reverses this.
std::string hex32le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = uint8_t(v >> (8 * i));
    s += hexd[b >> 4];
    s += hexd[b & 15];
  }
  return s;
}
// Returns -1 for any character that is not a hex digit, which is where parseHex stops.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Reads hex digits from pos and leaves pos on the first non-hex character. If there are no digits,
// the result is 0. Past eight digits, only the low 32 bits survive.
uint32_t parseHex(const std::string& s, size_t& pos) {
  uint32_t v = 0;
  while (pos < s.size() && hexv(s[pos]) >= 0) v = v * 16 + uint32_t(hexv(s[pos++]));
  return v;
}
// Reads eight hex digits at pos as a little-endian word. The caller must have eight digits there.
uint32_t le32(const std::string& s, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(hexv(s[pos + 2 * i]) * 16 + hexv(s[pos + 2 * i + 1])) << (8 * i);
  return v;
}

// Builds the target description gdb fetches with qXfer. The regnum values fix the order of the g
// packet: r0-r31 are 0-31, status 32, lo 33, hi 34, badvaddr 35, cause 36, pc 37, f0-f31 38-69,
// fcsr 70 and fir 71. The same numbering is used by reg, setReg and kNumRegs.
std::string targetXml() {
  std::string x =
      "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target version=\"1.0\">"
      "<architecture>mips</architecture><feature name=\"org.gnu.gdb.mips.cpu\">";
  for (int i = 0; i < 32; ++i)
    x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>";
  x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/><reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>"
       "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/></feature>"
       "<feature name=\"org.gnu.gdb.mips.cp0\"><reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>"
       "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/><reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>"
       "</feature><feature name=\"org.gnu.gdb.mips.fpu\">";
  // No FPU on this core: the registers read as zero.
  for (int i = 0; i < 32; ++i)
    x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
         std::to_string(38 + i) + "\"/>";
  x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>"
       "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/></feature></target>";
  return x;
}
// 38 core registers plus 32 FPU registers, fcsr and fir, so a g reply is 72 * 8 = 576 hex digits.
constexpr unsigned kNumRegs = 72;
}  // namespace

GdbStub::~GdbStub() {
  if (fd_ >= 0) close(fd_);
  if (lfd_ >= 0) close(lfd_);
}

// Binds to the loopback address only, with a backlog of 1, and blocks in accept until gdb
// connects. bpActive is turned on only once a client is attached. A bind or listen failure puts
// the errno text into err.
bool GdbStub::listen(std::string& err) {
  lfd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1) != 0) {
    err = "cannot listen on localhost:" + std::to_string(port_) + ": " + strerror(errno);
    return false;
  }
  fprintf(stderr, "boardsim: waiting for gdb-multiarch on localhost:%d (target remote :%d)\n", port_, port_);
  fd_ = accept(lfd_, nullptr, nullptr);
  if (fd_ < 0) {
    err = std::string("accept: ") + strerror(errno);
    return false;
  }
  // Turns off send coalescing so each small reply packet goes out at once.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  m_.bpActive = true;
  return true;
}

// Scans inbuf_ for the next '$' or 0x03. A 0x03 found before any '$' comes back as the one-byte
// packet "\x03" (an interrupt). A packet is complete once '#' and the two checksum characters are
// buffered. The checksum is not checked; '+' is always sent. Bytes before the start, such as gdb's
// own '+' acks, are dropped. Example: inbuf_ "+$g#67" gives start 1, hash 3, pkt "g", and 6 bytes
// erased. The function returns false when recv reports end of stream or an error.
bool GdbStub::readPacket(std::string& pkt) {
  for (;;) {
    size_t start = inbuf_.find_first_of("$\x03");
    if (start != std::string::npos && inbuf_[start] == 0x03) {
      inbuf_.erase(0, start + 1);
      pkt = "\x03";
      return true;
    }
    if (start != std::string::npos) {
      size_t hash = inbuf_.find('#', start);
      if (hash != std::string::npos && hash + 2 < inbuf_.size()) {
        pkt = inbuf_.substr(start + 1, hash - start - 1);
        inbuf_.erase(0, hash + 3);
        ::send(fd_, "+", 1, 0);
        return true;
      }
    }
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    inbuf_.append(buf, size_t(n));
  }
}

// Frames body as $body#xx, where xx is the byte sum modulo 256. For "OK": 0x4f + 0x4b = 0x9a,
// giving "$OK#9a". It does not wait for gdb's ack.
void GdbStub::send(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char tail[4];
  snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  std::string p = "$" + body + tail;
  ::send(fd_, p.data(), p.size(), 0);
}

// Maps register numbers from targetXml to Cpu fields. FPU numbers 38-71 and anything higher read
// as 0.
uint32_t GdbStub::reg(const Cpu& c, unsigned n) const {
  if (n < 32) return c.r[n];
  switch (n) {
    case 32: return c.status;
    case 33: return c.lo;
    case 34: return c.hi;
    case 35: return c.badvaddr;
    case 36: return c.causeRead();
    case 37: return c.pc;
  }
  return 0;
}

// Writes to r0, badvaddr, cause and the FPU registers are dropped. A status write calls updateMode
// so the mode derived from status follows it.
void GdbStub::setReg(Cpu& c, unsigned n, uint32_t v) {
  if (n > 0 && n < 32) c.r[n] = v;
  else if (n == 32) { c.status = v; c.updateMode(); }
  else if (n == 33) c.lo = v;
  else if (n == 34) c.hi = v;
  else if (n == 37) c.pc = v;
}

// Reports the thread the machine stopped on, if one is set, and otherwise the current thread. That
// thread then becomes current, so later g and m packets read it. The reply is signal 5 with a
// 1-based thread id.
std::string GdbStub::stopReply() {
  int t = m_.stopThread >= 0 ? m_.stopThread : int(gthread_);
  gthread_ = unsigned(t);
  return "T05thread:" + std::to_string(t + 1) + ";";
}

// For a step, stepThread runs one instruction of the current thread, and that thread is reported.
// For a continue, the thread first steps once so a breakpoint at its pc does not stop it at once.
// The whole machine then steps until it exits or a stop is requested.
bool GdbStub::resumeAndWait(bool step) {
  // Returns false when the run ended.
  m_.clearStop();
  m_.stopThread = -1;
  Cpu& c = gcpu();
  if (step) {
    m_.stepThread(c);
    m_.stopThread = int(c.id);
    return m_.exitReason() == ExitReason::None;
  }
  // Step off a breakpoint under the current pc first.
  m_.stepThread(c);
  uint64_t n = 0;
  while (m_.exitReason() == ExitReason::None && !m_.stopRequested()) {
    m_.step();
    // Every 64 steps the socket is polled without blocking. A byte is consumed only when it is
    // 0x03, so other data stays for readPacket.
    if (++n % 64 == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        char b;
        if (recv(fd_, &b, 1, MSG_PEEK) == 1 && b == 0x03) {
          recv(fd_, &b, 1, 0);
          m_.stopThread = int(gthread_);
          break;
        }
      }
    }
  }
  return m_.exitReason() == ExitReason::None;
}

// Returns the reply body. An empty string tells gdb the packet is unsupported. For resume
// commands, the reply is not sent and serve uses resume and stepOnly instead.
std::string GdbStub::handle(const std::string& p, bool& resume, bool& stepOnly) {
  resume = stepOnly = false;
  if (p == "?") return stopReply();
  if (p.rfind("qSupported", 0) == 0) return "PacketSize=4000;qXfer:features:read+;vContSupported+";
  if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
    // 31 is the length of "qXfer:features:read:target.xml:". Offset and length follow, separated
    // by a comma. The reply starts with 'l' when the chunk reaches the end of the XML and 'm'
    // otherwise. Example: for a 3000-byte XML, offset 2000 and length 2000 give 1000 bytes marked
    // 'l'.
    size_t pos = 31;
    uint32_t off = parseHex(p, pos);
    ++pos;
    uint32_t len = parseHex(p, pos);
    std::string x = targetXml();
    if (off >= x.size()) return "l";
    std::string part = x.substr(off, len);
    return (off + part.size() >= x.size() ? "l" : "m") + part;
  }
  // Thread 2 is listed only after cpu[1] has left reset.
  if (p == "qfThreadInfo") return m_.cpu[1].state == Cpu::State::Reset ? "m1" : "m1,2";
  if (p == "qsThreadInfo") return "l";
  if (p == "qC") return "QC" + std::to_string(gthread_ + 1);
  if (p == "qAttached") return "1";
  if (p.rfind("qThreadExtraInfo,", 0) == 0) {
    size_t pos = 17;
    unsigned t = parseHex(p, pos);
    static const char* const states[3] = {"held in reset", "running", "waiting"};
    // Thread 2 names cpu1, and every other id names cpu0. The state text is indexed by the integer
    // value of Cpu::State, then hex-encoded as the protocol requires.
    std::string s = (t == 2 ? "cpu1 " : "cpu0 ") + std::string(states[int(m_.cpu[t == 2].state)]);
    std::string h;
    for (unsigned char ch : s) {
      h += hexd[ch >> 4];
      h += hexd[ch & 15];
    }
    return h;
  }
  if (p[0] == 'H' && p.size() > 2) {
    std::string t = p.substr(2);
    // The values "0" (any) and "-1" (all) keep the current thread. Thread 2 selects cpu[1], and
    // any other number selects cpu[0].
    if (t != "0" && t != "-1") gthread_ = (atoi(t.c_str()) == 2) ? 1 : 0;
    return "OK";
  }
  if (p[0] == 'T') return (p == "T1" || (p == "T2" && m_.cpu[1].state != Cpu::State::Reset)) ? "OK" : "E01";
  if (p == "g") {
    std::string s;
    for (unsigned i = 0; i < kNumRegs; ++i) s += hex32le(reg(gcpu(), i));
    return s;
  }
  if (p[0] == 'G') {
    // Writes only the registers whose eight digits are fully present. A 17-character packet sets
    // registers 0 and 1 and leaves the rest unchanged.
    for (unsigned i = 0; i < kNumRegs && 1 + 8 * (i + 1) <= p.size(); ++i) setReg(gcpu(), i, le32(p, 1 + 8 * i));
    return "OK";
  }
  if (p[0] == 'p') {
    size_t pos = 1;
    return hex32le(reg(gcpu(), parseHex(p, pos)));
  }
  if (p[0] == 'P') {
    size_t pos = 1;
    unsigned n = parseHex(p, pos);
    // The format is Pn=value, and pos + 1 skips the '='.
    setReg(gcpu(), n, le32(p, pos + 1));
    return "OK";
  }
  if (p[0] == 'm') {
    size_t pos = 1;
    uint32_t addr = parseHex(p, pos);
    ++pos;
    // The length is capped at 2048 bytes. Bytes are read one at a time through the thread's
    // translation and must lie in RAM. A failure after the first byte returns the bytes read so
    // far. A failure on the first byte returns E01.
    uint32_t len = std::min<uint32_t>(parseHex(p, pos), 2048);
    std::string s;
    for (uint32_t i = 0; i < len; ++i) {
      uint8_t b;
      if (!m_.readVirt(gcpu(), addr + i, &b, 1)) return s.empty() ? "E01" : s;
      s += hexd[b >> 4];
      s += hexd[b & 15];
    }
    return s;
  }
  if (p[0] == 'M') {
    size_t pos = 1;
    uint32_t addr = parseHex(p, pos);
    ++pos;
    uint32_t len = parseHex(p, pos);
    ++pos;
    // Writes stop at len or at the end of the hex data. On a failing byte, E01 is returned and the
    // earlier bytes stay written.
    for (uint32_t i = 0; i < len && pos + 1 < p.size(); ++i, pos += 2) {
      uint8_t b = uint8_t(hexv(p[pos]) * 16 + hexv(p[pos + 1]));
      if (!m_.writeVirt(gcpu(), addr + i, &b, 1)) return "E01";
    }
    return "OK";
  }
  if (p[0] == 'Z' || p[0] == 'z') {
    // Software (0) and hardware (1) breakpoints are handled alike. Other types, such as
    // watchpoints, get the empty unsupported reply. pos 3 skips "Z0,", and an insert of an address
    // already in the list adds nothing.
    if (p[1] != '0' && p[1] != '1') return "";
    size_t pos = 3;
    uint32_t addr = parseHex(p, pos);
    auto& bp = m_.breakpoints;
    auto it = std::find(bp.begin(), bp.end(), addr);
    if (p[0] == 'Z' && it == bp.end()) bp.push_back(addr);
    if (p[0] == 'z' && it != bp.end()) bp.erase(it);
    // Every decoded page is reset so code is decoded again against the new breakpoint list.
    m_.invalidateAllCode();
    return "OK";
  }
  if (p == "vCont?") return "vCont;c;C;s;S";
  if (p.rfind("vCont;", 0) == 0) {
    // Only the first action matters here: s[:thread] steps that thread,
    // anything else continues the machine.
    std::string act = p.substr(6);
    if (act[0] == 's' || act[0] == 'S') {
      size_t colon = act.find(':');
      if (colon != std::string::npos) gthread_ = atoi(act.c_str() + colon + 1) == 2 ? 1 : 0;
      stepOnly = true;
    }
    resume = true;
    return "";
  }
  if (p[0] == 'c' || p[0] == 'C') {
    resume = true;
    return "";
  }
  if (p[0] == 's' || p[0] == 'S') {
    resume = stepOnly = true;
    return "";
  }
  // serve sends the OK and stops serving once detached_ is set.
  if (p == "D" || p.rfind("D;", 0) == 0) {
    detached_ = true;
    return "OK";
  }
  if (p == "k") {
    // The run now has an exit reason, so serve sends no reply and leaves its loop.
    m_.requestExit(ExitReason::Quit, 0, "killed by the debugger");
    return "";
  }
  return "";
}

// An interrupt that arrives while the machine is idle is answered with a stop reply. After a
// resume, the reply is a stop reply if the run goes on, or a W packet carrying the low byte of the
// exit code. On leaving the loop, breakpoints are switched off and removed, and decoded code is
// reset, so the remaining run never stops for them.
ExitReason GdbStub::serve() {
  std::string pkt;
  while (m_.exitReason() == ExitReason::None && readPacket(pkt)) {
    if (pkt == "\x03") {
      send(stopReply());
      continue;
    }
    bool resume, stepOnly;
    std::string reply = handle(pkt, resume, stepOnly);
    if (detached_) {
      send(reply);
      break;
    }
    if (!resume) {
      if (m_.exitReason() == ExitReason::None) send(reply);
      continue;
    }
    if (resumeAndWait(stepOnly)) {
      send(stopReply());
    } else {
      char b[16];
      // Example: a Restart exit has code 10 and is sent as "W0a".
      snprintf(b, sizeof b, "W%02x", exitCode(m_.exitReason(), m_.exitStatus()) & 0xFF);
      send(b);
    }
  }
  // Detached or disconnected: run to the end without the debugger.
  m_.bpActive = false;
  m_.breakpoints.clear();
  m_.invalidateAllCode();
  m_.clearStop();
  if (m_.exitReason() == ExitReason::None) m_.run();
  return m_.exitReason();
}

}  // namespace boardsim
