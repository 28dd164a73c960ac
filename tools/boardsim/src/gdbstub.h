// gdb remote protocol server for gdb-multiarch: registers (general, CP0
// status/cause/badvaddr, pc), memory through the thread's own translation,
// breakpoints, single step and continue, both hardware threads as gdb
// threads 1 and 2.
#pragma once

#include <string>

#include "machine.h"

namespace boardsim {

class GdbStub {
 public:
  GdbStub(Machine& m, int port) : m_(m), port_(port) {}
  ~GdbStub();
  bool listen(std::string& err);  // waits for the connection
  ExitReason serve();             // until the run ends or gdb detaches

 private:
  bool readPacket(std::string& pkt);
  void send(const std::string& body);
  std::string handle(const std::string& pkt, bool& resume, bool& stepOnly);
  std::string stopReply();
  bool resumeAndWait(bool step);
  uint32_t reg(const Cpu& c, unsigned n) const;
  void setReg(Cpu& c, unsigned n, uint32_t v);
  Cpu& gcpu() { return m_.cpu[gthread_]; }

  Machine& m_;
  int port_;
  int lfd_ = -1, fd_ = -1;
  unsigned gthread_ = 0;  // thread for register and memory access
  std::string inbuf_;
  bool detached_ = false;
};

}  // namespace boardsim
