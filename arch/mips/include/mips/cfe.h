// The boot firmware's call interface.  The firmware stays resident after it
// has loaded the image and serves requests through one entry point: the
// caller fills a 120-byte request block of 64-bit little-endian words and
// calls the entry with the firmware handle and the block's address; the
// firmware writes its status and results into the block.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Function codes.
enum : u32 {
  CFE_CMD_FW_GETINFO = 0,
  CFE_CMD_FW_RESTART = 1,
  CFE_CMD_FW_CPUCTL = 3,
  CFE_CMD_FW_GETTIME = 4,
  CFE_CMD_FW_MEMENUM = 5,
  CFE_CMD_FW_FLUSHCACHE = 6,
  CFE_CMD_DEV_GETHANDLE = 9,
  CFE_CMD_DEV_OPEN = 11,
  CFE_CMD_DEV_INPSTAT = 12,
  CFE_CMD_DEV_READ = 13,
  CFE_CMD_DEV_WRITE = 14,
  CFE_CMD_DEV_IOCTL = 15,
  CFE_CMD_DEV_CLOSE = 16,
  CFE_CMD_DEV_GETINFO = 17,
  // Environment enumeration.  It must not share the set-variable code: a
  // caller enumerating the variables would otherwise overwrite them.
  CFE_CMD_ENV_ENUM = 20,
  CFE_CMD_ENV_GET = 22,
  CFE_CMD_ENV_SET = 23,
};

// exit: flags bit 0 asks for a warm start.
constexpr u64 CFE_FLG_WARMSTART = 1;
// processor control commands
constexpr u64 CFE_CPU_CMD_START = 1;
constexpr u64 CFE_CPU_CMD_STOP = 0;
// standard handles
constexpr int CFE_STDHANDLE_CONSOLE = 0;

// Parameter blocks, each at offset 40 of the request block.
struct cfe_xiocb_buffer {
  u64 offset;    // 40 device offset
  u64 ptr;       // 48 buffer address
  u64 length;    // 56 buffer length
  u64 retlen;    // 64 returned length
  u64 ioctlcmd;  // 72 ioctl command; device flags of the device-information service
};
struct cfe_xiocb_inpstat {
  u64 inpstat;  // 40
};
struct cfe_xiocb_envbuf {
  u64 enum_idx;    // 40
  u64 name_ptr;    // 48
  u64 name_length;  // 56
  u64 val_ptr;     // 64
  u64 val_length;  // 72
};
struct cfe_xiocb_cpuctl {
  u64 cpu_number;   // 40
  u64 cpu_command;  // 48
  u64 start_addr;   // 56
  u64 gp_val;       // 64
  u64 sp_val;       // 72
  u64 a1_val;       // 80
};
struct cfe_xiocb_time {
  u64 ticks;  // 40
};
struct cfe_xiocb_meminfo {
  u64 mi_idx;   // 40
  u64 mi_type;  // 48
  u64 mi_addr;  // 56
  u64 mi_size;  // 64
};
struct cfe_xiocb_fwinfo {
  u64 version;      // 40
  u64 totalmem;     // 48
  u64 flags;        // 56
  u64 boardid;      // 64
  u64 bootarea_va;  // 72
  u64 bootarea_pa;  // 80
  u64 bootarea_size;  // 88
  u64 reserved[3];  // 96, 104, 112
};
struct cfe_xiocb_exitstat {
  u64 status;  // 40
};

struct cfe_request_block {
  u64 fcode;   // 0 function code
  s64 status;  // 8 written by the firmware: >= 0 success, < 0 error
  u64 handle;  // 16
  u64 flags;   // 24
  u64 psize;   // 32 size of the parameter block
  union {
    cfe_xiocb_buffer buffer;
    cfe_xiocb_inpstat inpstat;
    cfe_xiocb_envbuf envbuf;
    cfe_xiocb_cpuctl cpuctl;
    cfe_xiocb_time time;
    cfe_xiocb_meminfo meminfo;
    cfe_xiocb_fwinfo fwinfo;
    cfe_xiocb_exitstat exitstat;
  } plist;  // 40
};
ASSERT_SIZE(cfe_request_block, 120);
ASSERT_OFFSET(cfe_request_block, status, 8);
ASSERT_OFFSET(cfe_request_block, handle, 16);
ASSERT_OFFSET(cfe_request_block, flags, 24);
ASSERT_OFFSET(cfe_request_block, psize, 32);
ASSERT_OFFSET(cfe_request_block, plist, 40);
ASSERT_SIZE(cfe_xiocb_buffer, 40);
ASSERT_SIZE(cfe_xiocb_envbuf, 40);
ASSERT_SIZE(cfe_xiocb_cpuctl, 48);
ASSERT_SIZE(cfe_xiocb_meminfo, 32);
ASSERT_SIZE(cfe_xiocb_fwinfo, 80);

// The firmware's information record, as cfe_getfwinfo copies it out.
struct cfe_fwinfo {
  s64 fwi_version;
  s64 fwi_totalmem;
  s64 fwi_flags;
  s64 fwi_boardid;
  s64 fwi_bootarea_va;
  s64 fwi_bootarea_pa;
  s64 fwi_bootarea_size;
};

// The firmware entry point: a0 = handle, a1 = request block.
using cfe_entry_fn = int (*)(long handle, cfe_request_block *block);

// A pointer or signed 32-bit value in a 64-bit field: sign-extended, so a
// kernel address (bit 31 set) has every upper bit set.
__always_inline u64 cfe_ptr_field(const void *p) {
  return static_cast<u64>(static_cast<s64>(static_cast<s32>(reinterpret_cast<unsigned long>(p))));
}

int cfe_init(u64 handle, u64 entry);
int cfe_iocb_dispatch(cfe_request_block *block);

int cfe_getfwinfo(cfe_fwinfo *info);
int cfe_exit(int warm, int status);
int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1);
int cfe_cpu_stop(int cpu);
s64 cfe_getticks();
int cfe_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type);
int cfe_flushcache(int flags);
int cfe_getstdhandle(int which);
int cfe_open(const char *name);
int cfe_inpstat(int handle);
int cfe_readblk(int handle, s64 offset, unsigned char *buffer, int length);
int cfe_writeblk(int handle, s64 offset, const unsigned char *buffer, int length);
int cfe_read(int handle, unsigned char *buffer, int length);
int cfe_write(int handle, const unsigned char *buffer, int length);
int cfe_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length, int *retlen, u64 offset);
int cfe_close(int handle);
int cfe_getdevinfo(const char *name);
int cfe_getenv(const char *name, char *dest, int destlen);
int cfe_setenv(const char *name, const char *val);
int cfe_enumenv(int idx, char *name, int namelen, char *val, int vallen);

}  // namespace varnu
