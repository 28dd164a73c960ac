// The host side of the console: UART 0 and the firmware console on stdout,
// input from the terminal, a file or an expect/send script.
#pragma once

#include <string>
#include <vector>

#include "machine.h"

namespace boardsim {

class HostConsole : public HostIo {
 public:
  HostConsole();
  ~HostConsole() override;

  // Terminal input in raw mode; Ctrl-A x quits, Ctrl-A d dumps the state.
  void setInteractive(bool on);
  bool interactive() const { return interactive_; }
  bool loadInput(const std::string& path, std::string& err);
  bool loadScript(const std::string& path, std::string& err);
  // Output of UART 1 and 2 (default: discarded).
  void setUartFile(unsigned uart, FILE* f) { uartFile_[uart] = f; }
  void flush();

  void consoleOut(unsigned uart, uint8_t byte) override;
  void firmwareOut(const uint8_t* data, size_t n) override;
  void userOut(int fd, const uint8_t* data, size_t n) override;
  bool poll(Machine& m) override;
  Ticks nextInputEvent() const override { return waitUntil_; }

 private:
  struct Step {
    enum Kind { Expect, Send, Wait } kind;
    std::string text;
    double ms = 0;
  };
  void runScript(Machine& m);
  void restoreTerminal();

  bool interactive_ = false;
  bool rawMode_ = false;
  bool escape_ = false;
  std::vector<uint8_t> pendingInput_;
  std::vector<Step> script_;
  size_t scriptPos_ = 0;
  std::string seen_;  // UART 0 output not yet matched by the script
  Ticks waitUntil_ = kNever;
  bool waitArmed_ = false;
  std::string out_;
  FILE* uartFile_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace boardsim
