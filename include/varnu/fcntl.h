// Open flags (this processor's values), the directory-descriptor value of
// the working directory and the *at() call flags.
#pragma once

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

}  // namespace varnu
