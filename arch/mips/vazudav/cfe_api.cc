// Calls into the resident boot firmware: one request block per call, built
// on the caller's stack, handed to the firmware's entry point with the
// firmware handle.  Start-up binds the firmware (cfe_init), reads its
// environment and, when it cannot go on, writes a last message and returns
// to it; the other wrappers exist for completeness.
#include <mips/cfe.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The firmware binding.  The handle is kept as the 64-bit value the
// wrappers send; the firmware passed only its low word.
u64 cfe_handle;
// The entry point stays null until cfe_init binds it, and every wrapper below checks it through
// cfe_call, so before binding each call returns without touching the firmware.
cfe_entry_fn cfe_dispfunc;

// A fresh block: every field zero, then the code, handle, flags and size.
void cfe_block(cfe_request_block *b, u32 fcode, u64 handle, u64 flags, u64 psize) {
  // Zeroing first means status, reserved words and any parameter-list member a wrapper does not
  // set all reach the firmware as zero, so each wrapper fills only the fields its command uses.
  memset(b, 0, sizeof(*b));
  b->fcode = fcode;
  b->handle = handle;
  b->flags = flags;
  b->psize = psize;
}

// Calls the firmware; false (nothing done) when none is bound.  The entry
// point's own return value means nothing: results are in the block.
bool cfe_call(cfe_request_block *b) {
  if (!cfe_dispfunc) return false;
  // Only the handle's low word is passed: a stored 0x100000005 goes to the firmware as 5. The
  // entry point's return value is dropped; status and results are read back from the block.
  cfe_dispfunc(static_cast<long>(static_cast<u32>(cfe_handle)), b);
  return true;
}

// Signed and unsigned 32-bit values in 64-bit fields.
u64 sext(int v) { return static_cast<u64>(static_cast<s64>(v)); }
u64 zext(unsigned long v) { return static_cast<u64>(v); }

// The firmware's 64-bit status is cut to an int; negative values mean failure throughout the
// wrappers below.
int status_of(const cfe_request_block &b) { return static_cast<int>(b.status); }

// The offset, pointer and length of a buffer request, used by block reads and writes and by ioctl;
// the length is sign-extended from int.
void buffer_params(cfe_request_block *b, u64 offset, const void *buf, int len) {
  b->plist.buffer.offset = offset;
  b->plist.buffer.ptr = cfe_ptr_field(buf);
  b->plist.buffer.length = sext(len);
}

}  // namespace

int cfe_init(u64 handle, u64 entry) {
  cfe_handle = handle;
  // The 64-bit entry value goes through unsigned long before becoming a function pointer, so only
  // what fits in that type is kept.
  cfe_dispfunc = reinterpret_cast<cfe_entry_fn>(static_cast<unsigned long>(entry));
  // Binding always reports success; nothing about the handle or entry is checked here.
  return 0;
}

int cfe_iocb_dispatch(cfe_request_block *block) {
  // Unlike cfe_call, this hands the caller the entry point's own return value, and -1 when no
  // firmware is bound.
  if (!cfe_dispfunc) return -1;
  return cfe_dispfunc(static_cast<long>(static_cast<u32>(cfe_handle)), block);
}

int cfe_getfwinfo(cfe_fwinfo *info) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_FW_GETINFO, 0, 0, sizeof(cfe_xiocb_fwinfo));
  // With no firmware this returns 0 and leaves info as it was; on a negative status info is also
  // left unchanged.
  if (!cfe_call(&b)) return 0;
  if (b.status < 0) return status_of(b);
  const cfe_xiocb_fwinfo &f = b.plist.fwinfo;
  info->fwi_version = static_cast<s64>(f.version);
  info->fwi_totalmem = static_cast<s64>(f.totalmem);
  info->fwi_flags = static_cast<s64>(f.flags);
  info->fwi_boardid = static_cast<s64>(f.boardid);
  info->fwi_bootarea_va = static_cast<s64>(f.bootarea_va);
  info->fwi_bootarea_pa = static_cast<s64>(f.bootarea_pa);
  info->fwi_bootarea_size = static_cast<s64>(f.bootarea_size);
  return 0;
}

int cfe_exit(int warm, int status) {
  cfe_request_block b;
  // A nonzero warm sets the warm-start flag, and the exit status travels sign-extended in the
  // parameter list.
  cfe_block(&b, CFE_CMD_FW_RESTART, 0, warm ? CFE_FLG_WARMSTART : 0, sizeof(cfe_xiocb_exitstat));
  b.plist.exitstat.status = sext(status);
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_FW_CPUCTL, 0, 0, sizeof(cfe_xiocb_cpuctl));
  b.plist.cpuctl.cpu_number = sext(cpu);
  b.plist.cpuctl.cpu_command = CFE_CPU_CMD_START;
  b.plist.cpuctl.start_addr = cfe_ptr_field(reinterpret_cast<const void *>(fn));
  // gp, sp and a1 are cut to 32 bits and sign-extended, so a kernel address such as 0x80001000 is
  // sent as 0xffffffff80001000.
  b.plist.cpuctl.gp_val = sext(static_cast<int>(gp));
  b.plist.cpuctl.sp_val = sext(static_cast<int>(sp));
  b.plist.cpuctl.a1_val = sext(static_cast<int>(a1));
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_cpu_stop(int cpu) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_FW_CPUCTL, 0, 0, sizeof(cfe_xiocb_cpuctl));
  b.plist.cpuctl.cpu_number = sext(cpu);
  b.plist.cpuctl.cpu_command = CFE_CPU_CMD_STOP;
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

s64 cfe_getticks() {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_FW_GETTIME, 0, 0, sizeof(cfe_xiocb_time));
  // The tick count is already zero from cfe_block, and it is also what a call without firmware
  // returns.
  b.plist.time.ticks = 0;
  if (!cfe_call(&b)) return 0;
  return static_cast<s64>(b.plist.time.ticks);
}

int cfe_enummem(int idx, int flags, u64 *start, u64 *length, u64 *type) {
  cfe_request_block b;
  // The enumeration flags travel in the block's flags field, and the region index in the parameter
  // list.
  cfe_block(&b, CFE_CMD_FW_MEMENUM, 0, sext(flags), sizeof(cfe_xiocb_meminfo));
  b.plist.meminfo.mi_idx = sext(idx);
  if (!cfe_call(&b)) return 0;
  // On failure start, length and type are left unwritten.
  if (b.status < 0) return status_of(b);
  *start = b.plist.meminfo.mi_addr;
  *length = b.plist.meminfo.mi_size;
  *type = b.plist.meminfo.mi_type;
  return 0;
}

int cfe_flushcache(int flags) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_FW_FLUSHCACHE, 0, sext(flags), 0);
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_getstdhandle(int which) {
  cfe_request_block b;
  // The requested standard handle goes in the flags field; on success the firmware's answer comes
  // back in the block's handle field.
  cfe_block(&b, CFE_CMD_DEV_GETHANDLE, 0, sext(which), 0);
  if (!cfe_call(&b)) return 0;
  return b.status < 0 ? status_of(b) : static_cast<int>(b.handle);
}

int cfe_open(const char *name) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_OPEN, 0, 0, sizeof(cfe_xiocb_buffer));
  b.plist.buffer.ptr = cfe_ptr_field(name);
  // The name's length is sent without its terminating NUL.
  b.plist.buffer.length = zext(strlen(name));
  if (!cfe_call(&b)) return 0;
  return b.status < 0 ? status_of(b) : static_cast<int>(b.handle);
}

int cfe_inpstat(int handle) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_INPSTAT, sext(handle), 0, sizeof(cfe_xiocb_inpstat));
  b.plist.inpstat.inpstat = 0;
  if (!cfe_call(&b)) return 0;
  return b.status < 0 ? status_of(b) : static_cast<int>(b.plist.inpstat.inpstat);
}

int cfe_readblk(int handle, s64 offset, unsigned char *buffer, int length) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_READ, sext(handle), 0, sizeof(cfe_xiocb_buffer));
  buffer_params(&b, static_cast<u64>(offset), buffer, length);
  if (!cfe_call(&b)) return 0;
  // A non-negative result is the byte count the firmware reports in retlen, not the requested
  // length.
  return b.status < 0 ? status_of(b) : static_cast<int>(b.plist.buffer.retlen);
}

int cfe_writeblk(int handle, s64 offset, const unsigned char *buffer, int length) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_WRITE, sext(handle), 0, sizeof(cfe_xiocb_buffer));
  buffer_params(&b, static_cast<u64>(offset), buffer, length);
  if (!cfe_call(&b)) return 0;
  return b.status < 0 ? status_of(b) : static_cast<int>(b.plist.buffer.retlen);
}

// Plain reads and writes are block transfers at offset 0.
int cfe_read(int handle, unsigned char *buffer, int length) { return cfe_readblk(handle, 0, buffer, length); }

int cfe_write(int handle, const unsigned char *buffer, int length) {
  return cfe_writeblk(handle, 0, buffer, length);
}

int cfe_ioctl(int handle, unsigned int ioctlnum, unsigned char *buffer, int length, int *retlen, u64 offset) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_IOCTL, sext(handle), 0, sizeof(cfe_xiocb_buffer));
  buffer_params(&b, offset, buffer, length);
  b.plist.buffer.ioctlcmd = zext(ioctlnum);
  if (!cfe_call(&b)) return 0;
  // retlen is written whenever a pointer is given, even when the status is negative.
  if (retlen) *retlen = static_cast<int>(b.plist.buffer.retlen);
  return status_of(b);
}

int cfe_close(int handle) {
  cfe_request_block b;
  // psize 0: a close carries no parameter list, only the handle.
  cfe_block(&b, CFE_CMD_DEV_CLOSE, sext(handle), 0, 0);
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_getdevinfo(const char *name) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_DEV_GETINFO, 0, 0, sizeof(cfe_xiocb_buffer));
  b.plist.buffer.ptr = cfe_ptr_field(name);
  b.plist.buffer.length = zext(strlen(name));
  if (!cfe_call(&b)) return 0;
  // On success the result is the value the firmware left in the ioctlcmd field of the buffer
  // parameters.
  return b.status < 0 ? status_of(b) : static_cast<int>(b.plist.buffer.ioctlcmd);
}

int cfe_getenv(const char *name, char *dest, int destlen) {
  cfe_request_block b;
  // The buffer holds an empty string if the firmware writes nothing.
  if (destlen > 0) *dest = 0;
  cfe_block(&b, CFE_CMD_ENV_GET, 0, 0, sizeof(cfe_xiocb_envbuf));
  b.plist.envbuf.enum_idx = 0;
  b.plist.envbuf.name_ptr = cfe_ptr_field(name);
  b.plist.envbuf.name_length = zext(strlen(name));
  b.plist.envbuf.val_ptr = cfe_ptr_field(dest);
  // The value buffer's full size is passed as its length; a negative destlen is sign-extended.
  b.plist.envbuf.val_length = sext(destlen);
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_setenv(const char *name, const char *val) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_ENV_SET, 0, 0, sizeof(cfe_xiocb_envbuf));
  b.plist.envbuf.enum_idx = 0;
  b.plist.envbuf.name_ptr = cfe_ptr_field(name);
  b.plist.envbuf.name_length = zext(strlen(name));
  b.plist.envbuf.val_ptr = cfe_ptr_field(val);
  // Both lengths leave out the terminating NUL.
  b.plist.envbuf.val_length = zext(strlen(val));
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

int cfe_enumenv(int idx, char *name, int namelen, char *val, int vallen) {
  cfe_request_block b;
  cfe_block(&b, CFE_CMD_ENV_ENUM, 0, 0, sizeof(cfe_xiocb_envbuf));
  // The index picks which variable the firmware reports; each of the two buffers goes with its own
  // size.
  b.plist.envbuf.enum_idx = sext(idx);
  b.plist.envbuf.name_ptr = cfe_ptr_field(name);
  b.plist.envbuf.name_length = sext(namelen);
  b.plist.envbuf.val_ptr = cfe_ptr_field(val);
  b.plist.envbuf.val_length = sext(vallen);
  if (!cfe_call(&b)) return 0;
  return status_of(b);
}

}  // namespace varnu
