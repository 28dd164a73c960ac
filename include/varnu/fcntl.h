// Open flags (this processor's values), the directory-descriptor value of
// the working directory and the *at() call flags; the fcntl command
// numbers and the extended owner record (the owner operations and the
// asynchronous-notification lists are <varnu/fasync.h>).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned O_ACCMODE = 0x3;
constexpr unsigned O_RDONLY = 0x0;
constexpr unsigned O_WRONLY = 0x1;
constexpr unsigned O_RDWR = 0x2;
constexpr unsigned O_APPEND = 0x8;
constexpr unsigned O_DSYNC = 0x10;
constexpr unsigned O_NONBLOCK = 0x80;
constexpr unsigned O_CREAT = 0x100;
constexpr unsigned O_TRUNC = 0x200;
constexpr unsigned O_EXCL = 0x400;
constexpr unsigned O_NOCTTY = 0x800;
constexpr unsigned O_LARGEFILE = 0x2000;
constexpr unsigned __O_SYNC = 0x4000;
constexpr unsigned O_SYNC = __O_SYNC | O_DSYNC;
constexpr unsigned O_DIRECT = 0x8000;
constexpr unsigned O_DIRECTORY = 0x10000;
constexpr unsigned O_NOFOLLOW = 0x20000;
constexpr unsigned O_NOATIME = 0x40000;
constexpr unsigned O_CLOEXEC = 0x80000;
constexpr unsigned O_PATH = 0x200000;
constexpr unsigned __O_TMPFILE = 0x400000;
constexpr unsigned O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
constexpr unsigned FMODE_NONOTIFY_FLAG = 0x4000000;  // internal: no change events

constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr int AT_REMOVEDIR = 0x200;
constexpr int AT_SYMLINK_FOLLOW = 0x400;
constexpr int AT_NO_AUTOMOUNT = 0x800;
constexpr int AT_EMPTY_PATH = 0x1000;



// Commands (o32 numbering).
constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_SETLK = 6;
constexpr unsigned F_SETLKW = 7;
constexpr unsigned F_SETSIG = 10;
constexpr unsigned F_GETSIG = 11;
constexpr unsigned F_GETLK = 14;
constexpr unsigned F_SETOWN_EX = 15;
constexpr unsigned F_GETOWN_EX = 16;
constexpr unsigned F_GETOWN = 23;
constexpr unsigned F_SETOWN = 24;
constexpr unsigned F_GETLK64 = 33;
constexpr unsigned F_SETLK64 = 34;
constexpr unsigned F_SETLKW64 = 35;
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned F_SETLEASE = 1024;
constexpr unsigned F_GETLEASE = 1025;
constexpr unsigned F_NOTIFY = 1026;
constexpr unsigned F_DUPFD_CLOEXEC = 1030;
constexpr unsigned F_SETPIPE_SZ = 1031;
constexpr unsigned F_GETPIPE_SZ = 1032;
constexpr unsigned F_ADD_SEALS = 1033;
constexpr unsigned F_GET_SEALS = 1034;

constexpr unsigned FD_CLOEXEC = 1;

// F_SETFL changes only these status flags.
constexpr unsigned SETFL_MASK = 0x8 | 0x80 | 0x8000 | 0x40000;  // append, non-blocking, direct, no atime

// Owner kinds of the extended owner record.
constexpr int F_OWNER_TID = 0;
constexpr int F_OWNER_PID = 1;
constexpr int F_OWNER_PGRP = 2;
struct f_owner_ex {
  int type;
  s32 pid;
};
ASSERT_SIZE(f_owner_ex, 8);

}  // namespace varnu
