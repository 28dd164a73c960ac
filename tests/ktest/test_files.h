// TEST IMAGE ONLY: the simulator's test-file feed (boardsim --test-file,
// docs/boardsim.md) and what the test image does with it.  Before process
// 1 chooses its first program, every fed file is copied into the early
// root, so that the test image can run user programs before the product
// has a root filesystem to load them from.
#pragma once

#include "ktest/testdev.h"

namespace ktest_dev {

// The feed's registers in the test device.
enum : u32 {
  FILE_MAGIC = 0x40,
  FILE_COUNT = 0x44,
  FILE_INDEX = 0x48,
  FILE_SIZE = 0x4c,
  FILE_MODE = 0x50,
  FILE_NAMELEN = 0x54,
  COPY_ADDR = 0x58,
  COPY_OFFSET = 0x5c,
  COPY_LEN = 0x60,
  COPY_CTRL = 0x64,
};
constexpr u32 FILE_MAGIC_VALUE = 0x454c4946;  // "FILE"
constexpr u32 COPY_CONTENTS = 1, COPY_NAME = 2;

}  // namespace ktest_dev

namespace varnu {

// The test device answers (a load from it without a bus error, and the
// feed's magic): only then may the image use it.
bool ktest_dev_present();
// Copies `len` bytes of fed file `index` (its contents, or its guest path
// for COPY_NAME) from `offset` to the kernel buffer `buf`, which must be
// physically contiguous (directly mapped).  0 or -EIO.
int ktest_dev_copy(unsigned index, unsigned what, u32 offset, void *buf, u32 len);
// Copies every fed file into the early root (mode 0755 for a program: a
// file with an execute bit on the host; 0644 otherwise), making its
// directories (0755).  Returns the number of files loaded, or -EIO.
int ktest_load_test_files();
// Registers the console stand-in (console_standin_ktest.cc).
void ktest_console_standin_init();
// Makes /proc/testdev_icount when the test device answers
// (icount_file_ktest.cc).
void ktest_icount_file_init();

}  // namespace varnu
