// Error numbers of this processor's system-call interface (MIPS o32), plus
// the kernel-internal codes 512 and up that never reach user space.
// Functions return them negated.  Enumerators, never macros, so kernel code
// and the host C library can meet in one test program.
#pragma once

namespace varnu {

enum : int {
  EPERM = 1,  // Operation not permitted
  ENOENT = 2,  // No such file or directory
  ESRCH = 3,  // No such process
  EINTR = 4,  // Interrupted system call
  EIO = 5,  // I/O error
  ENXIO = 6,  // No such device or address
  E2BIG = 7,  // Argument list too long
  ENOEXEC = 8,  // Exec format error
  EBADF = 9,  // Bad file number
  ECHILD = 10,  // No child processes
  EAGAIN = 11,  // Try again
  ENOMEM = 12,  // Out of memory
  EACCES = 13,  // Permission denied
  EFAULT = 14,  // Bad address
  ENOTBLK = 15,  // Block device required
  EBUSY = 16,  // Device or resource busy
  EEXIST = 17,  // File exists
  EXDEV = 18,  // Cross-device link
  ENODEV = 19,  // No such device
  ENOTDIR = 20,  // Not a directory
  EISDIR = 21,  // Is a directory
  EINVAL = 22,  // Invalid argument
  ENFILE = 23,  // File table overflow
  EMFILE = 24,  // Too many open files
  ENOTTY = 25,  // Not a typewriter
  ETXTBSY = 26,  // Text file busy
  EFBIG = 27,  // File too large
  ENOSPC = 28,  // No space left on device
  ESPIPE = 29,  // Illegal seek
  EROFS = 30,  // Read-only file system
  EMLINK = 31,  // Too many links
  EPIPE = 32,  // Broken pipe
  EDOM = 33,  // Math argument out of domain
  ERANGE = 34,  // Math result not representable
  ENOMSG = 35,  // No message of desired type
  EL3HLT = 39,  // Level 3 halted
  EDEADLK = 45,  // Resource deadlock would occur
  ENOLCK = 46,  // No record locks available
  EBADE = 50,  // Invalid exchange
  EBADR = 51,  // Invalid request descriptor
  EBADRQC = 54,  // Invalid request code
  ENODATA = 61,  // No data available
  ETIME = 62,  // Timer expired
  ENONET = 64,  // Machine is not on the network
  EREMOTE = 66,  // Object is remote
  EPROTO = 71,  // Protocol error
  EBADMSG = 77,  // Not a data message
  ENAMETOOLONG = 78,  // File name too long
  EOVERFLOW = 79,  // Value too large for defined data type
  ENOTUNIQ = 80,  // Name not unique on network
  ELIBACC = 83,  // Can not access a needed shared library
  ELIBBAD = 84,  // Accessing a corrupted shared library
  EILSEQ = 88,  // Illegal byte sequence
  ENOSYS = 89,  // Function not implemented
  ELOOP = 90,  // Too many symbolic links encountered
  ERESTART = 91,  // Interrupted system call should be restarted
  ENOTEMPTY = 93,  // Directory not empty
  ENOTSOCK = 95,  // Socket operation on non-socket
  EDESTADDRREQ = 96,  // Destination address required
  EMSGSIZE = 97,  // Message too long
  EPROTOTYPE = 98,  // Protocol wrong type for socket
  ENOPROTOOPT = 99,  // Protocol not available
  EPROTONOSUPPORT = 120,  // Protocol not supported
  ESOCKTNOSUPPORT = 121,  // Socket type not supported
  EOPNOTSUPP = 122,  // Operation not supported on transport endpoint
  EPFNOSUPPORT = 123,  // Protocol family not supported
  EAFNOSUPPORT = 124,  // Address family not supported by protocol
  EADDRINUSE = 125,  // Address already in use
  EADDRNOTAVAIL = 126,  // Cannot assign requested address
  ENETDOWN = 127,  // Network is down
  ENETUNREACH = 128,  // Network is unreachable
  ENETRESET = 129,  // Network dropped connection because of reset
  ECONNABORTED = 130,  // Software caused connection abort
  ECONNRESET = 131,  // Connection reset by peer
  ENOBUFS = 132,  // No buffer space available
  EISCONN = 133,  // Transport endpoint is already connected
  ENOTCONN = 134,  // Transport endpoint is not connected
  EUCLEAN = 135,  // Structure needs cleaning
  ESHUTDOWN = 143,  // Cannot send after transport endpoint shutdown
  ETOOMANYREFS = 144,  // Too many references: cannot splice
  ETIMEDOUT = 145,  // Connection timed out
  ECONNREFUSED = 146,  // Connection refused
  EHOSTDOWN = 147,  // Host is down
  EHOSTUNREACH = 148,  // No route to host
  EALREADY = 149,  // Operation already in progress
  EINPROGRESS = 150,  // Operation now in progress
  ESTALE = 151,  // Stale file handle
  ECANCELED = 158,  // Operation Canceled
  ENOMEDIUM = 159,  // No medium found
  EMEDIUMTYPE = 160,  // Wrong medium type
  ENOKEY = 161,  // Required key not available
  EKEYEXPIRED = 162,  // Key has expired
  EKEYREVOKED = 163,  // Key has been revoked
  EKEYREJECTED = 164,  // Key was rejected by service
  ERFKILL = 167,  // Operation not possible due to RF-kill
  EDQUOT = 1133,  // Quota exceeded
  ERESTARTSYS = 512,  // Restart the call if no handler runs
  ERESTARTNOINTR = 513,  // Restart the call in any case
  ERESTARTNOHAND = 514,  // Restart unless a handler ran
  ENOIOCTLCMD = 515,  // No ioctl command
  ERESTART_RESTARTBLOCK = 516,  // Restart through the restart record
  EPROBE_DEFER = 517,  // Driver requests probe retry
  EOPENSTALE = 518,  // Open found a stale dentry (internal)
  EBADHANDLE = 521,  // Illegal NFS file handle
  ENOTSYNC = 522,  // Update synchronization mismatch
  EBADCOOKIE = 523,  // Cookie is stale
  ENOTSUPP = 524,  // Operation is not supported
  ETOOSMALL = 525,  // Buffer or request is too small
  ESERVERFAULT = 526,  // An untranslatable error occurred
  EBADTYPE = 527,  // Type not supported by server
  EJUKEBOX = 528,  // Request initiated, but will not complete before timeout
  EIOCBQUEUED = 529,  // iocb queued, will get completion event
  ERECALLCONFLICT = 530,  // Conflict with recalled state
  EWOULDBLOCK = EAGAIN,
  EDEADLOCK = EDEADLK,
};

// Results from -1 to -MAX_ERRNO are errors; pointers in the top MAX_ERRNO
// addresses carry one.
constexpr int MAX_ERRNO = 4095;

}  // namespace varnu
