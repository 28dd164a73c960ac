// The test device (--test-device): a register block that in-image tests use
// to drive the interrupt controller and to count guest instructions.  It is
// not part of the board; the product image never touches it.
//
// Physical 0x1FE00000 (the kernel reaches it at 0x9FE00000), 32-bit registers:
//   +0x00, +0x04, +0x08  LEVEL0-2   read/write: the levels this device drives
//                                   on level-2 lines 1-32, 33-64, 65-96
//   +0x0C  ICOUNT        read: instructions the reading thread has retired
//                        (low 32 bits), the reading load not counted
//   +0x10  TRIG_PC       an instruction address
//   +0x14  TRIG_LINE     a level-2 line, 1-96
//   +0x18  TRIG_CTRL     write 1: arm; reads 1 while armed.  When a thread
//                        is about to execute the instruction at TRIG_PC
//                        (not in a delay slot), the device raises TRIG_LINE
//                        (its LEVEL bit) and disarms; the thread then
//                        checks for an interrupt before the instruction, so
//                        an enabled one is taken with EPC = TRIG_PC.
//   +0x1C  TRIG_ICOUNT   read: that thread's retired instructions then
//   +0x20  PROBE0_PC, +0x24 PROBE0_ICOUNT, +0x28 PROBE1_PC,
//   +0x2C  PROBE1_ICOUNT probes: the retired instructions of the thread
//                        that first reaches the address afterwards
//   +0x30  PROBE_CTRL    write bit n: arm probe n; reads the bits of the
//                        probes still armed
// Arming drops the decoded code, so that the address is seen at its next
// execution.
//
// The test-file feed (--test-file HOST=GUEST): files the simulator read
// from the host at start-up, which in-image code lists and copies into
// guest physical memory.
//   +0x40  FILE_MAGIC    read: 0x454C4946 ("FILE"), to tell the device from
//                        a bus that logs its errors and reads 0
//   +0x44  FILE_COUNT    read: the number of fed files
//   +0x48  FILE_INDEX    read/write: the selected file, 0 .. FILE_COUNT-1
//   +0x4C  FILE_SIZE     read: the selected file's size in bytes (0 when
//                        FILE_INDEX selects none)
//   +0x50  FILE_MODE     read: the host file's permission bits (07777)
//   +0x54  FILE_NAMELEN  read: the length of the selected file's guest path
//   +0x58  COPY_ADDR     read/write: a guest physical address
//   +0x5C  COPY_OFFSET   read/write: an offset into the source
//   +0x60  COPY_LEN      read/write: a number of bytes
//   +0x64  COPY_CTRL     write 1: copy COPY_LEN bytes of the selected file's
//                        contents from COPY_OFFSET to COPY_ADDR; write 2:
//                        the same from its guest path (no NUL).  The copy
//                        is done when the write returns.  Read: 0 when the
//                        last copy was done, 1 when it was refused (no file
//                        selected, a range beyond the source's end, or a
//                        destination that is not RAM: nothing is written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../models/device.h"

namespace boardsim {

class Machine;
struct Cpu;

// A file of the test-file feed: its guest path, contents and mode.
struct TestFile {
  std::string guestPath;
  std::vector<uint8_t> data;
  uint32_t mode = 0644;
};

class TestDevice : public Device {
 public:
  static constexpr uint32_t kBase = 0x1FE00000;
  static constexpr uint32_t kFileMagic = 0x454C4946;  // "FILE"
  explicit TestDevice(Machine& m) : Device("testdev", kBase, 0x80), m_(m) {}
  uint32_t read(uint32_t off, unsigned size, Ticks now) override;
  void write(uint32_t off, uint32_t value, unsigned size, Ticks now) override;

  // Does an armed trigger or probe watch this address?
  bool watches(uint32_t pc) const;
  // Thread c is about to execute the instruction at pc, having retired
  // `retired` instructions: records probes; true when the trigger fired
  // (the instruction must wait for the interrupt check).
  bool reach(Cpu& c, uint32_t pc, int64_t retired);

 private:
  void setLevels(unsigned word, uint32_t levels);
  void armed();
  const TestFile* selected() const;
  bool copy(uint32_t what);

  Machine& m_;
  uint32_t level_[3] = {};
  uint32_t trigPc_ = 0, trigLine_ = 0, trigIcount_ = 0;
  bool trigArmed_ = false;
  uint32_t probePc_[2] = {}, probeIcount_[2] = {};
  unsigned probeArmed_ = 0;
  uint32_t fileIndex_ = 0, copyAddr_ = 0, copyOffset_ = 0, copyLen_ = 0, copyStatus_ = 0;
};

}  // namespace boardsim
