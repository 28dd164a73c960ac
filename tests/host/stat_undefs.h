// The C library defines the file-mode bits and tests, the device-number
// helpers and PATH_MAX as macros, the kernel as constants and functions of
// namespace varnu.  host/test.h includes this, after the C library and
// before kernel headers; a test that pulls in another C library header
// later includes it again (no include guard on purpose).

// Nothing is included here: a C library header pulled in now would bring
// its record names (iovec, timespec ...) into every test.

#undef S_IFMT
#undef S_IFIFO
#undef S_IFCHR
#undef S_IFDIR
#undef S_IFBLK
#undef S_IFREG
#undef S_IFLNK
#undef S_IFSOCK
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IXGRP
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISLNK
#undef S_ISSOCK
#undef PATH_MAX
#undef MAJOR
#undef MINOR
#undef MKDEV
#undef S_APPEND
#undef S_IMMUTABLE
#undef S_SYNC
#undef S_NOATIME
