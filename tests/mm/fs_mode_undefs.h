// The host C library's file-mode and device-number macros, dropped so that
// the kernel's file-system header (the same names as constants) can follow.
// Included after "host/test.h" and before kernel headers.
#pragma once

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
#undef MAJOR
#undef MINOR
#undef MKDEV
#undef S_APPEND
#undef S_IMMUTABLE
#undef S_SYNC
#undef S_NOATIME
