// Program execution: the loader state of one execution (`bprm`), the
// executable-format records (`binfmt`) and their registry, and the
// calls a format handler makes back into the execution code (fs/exec.cc).
#pragma once

#define __user  // marks a user-space address

#include <varnu/list.h>
#include <varnu/open_attr.h>
#include <varnu/sched/mm.h>
#include <varnu/types.h>

namespace varnu {

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct task_struct;
struct vm_area_struct;
struct coredump_state;

// Bytes of the file's beginning that the formats look at.
constexpr unsigned BINPRM_BUF_SIZE = 128;

// A single argument or environment string, terminating NUL included, may
// not be longer; beyond this much the strings are also held to a quarter
// of the stack size limit.
constexpr unsigned long MAX_ARG_STRLEN = 32 * 4096;
constexpr int MAX_ARG_STRINGS = 0x7FFFFFFF;
// The deepest nesting of format handlers on one execution.
constexpr unsigned BINPRM_MAX_RECURSION = 4 + 1;

// Interpreter flags (`interp_flags`).
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 1;  // the file was not readable
constexpr unsigned BINPRM_FLAGS_EXECFD = 2;           // pass `interp_data` as auxiliary entry 2
constexpr unsigned BINPRM_FLAGS_PATH_INACCESSIBLE = 4;  // "/dev/fd/N/name" of a close-on-exec descriptor

// Why a privilege change would be unsafe (`unsafe`).
constexpr int LSM_UNSAFE_SHARE = 1;
constexpr int LSM_UNSAFE_PTRACE = 2;
constexpr int LSM_UNSAFE_PTRACE_CAP = 4;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 8;

// Personality bits cleared when a program changes identity.
constexpr unsigned PER_CLEAR_ON_SETID = 0x740000;

// Stack placement modes of `setup_arg_pages`.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

// The loader state of one execution, from the opening of the file to the
// start of the new program (or the failure).
struct bprm {
  char buf[BINPRM_BUF_SIZE];  // the file's first bytes, zero beyond its end
  vm_area_struct *vma;        // the stack area that receives the strings
  unsigned long vma_pages;    // its pages charged to the current address space
  mm_struct *mm;              // the address space being built; none once current
  unsigned long p;            // the lowest byte in use on the new stack
  unsigned int cred_prepared : 1;  // prepare_binprm has run
  unsigned int cap_elevated : 1;   // the capability code raised privileges
  unsigned int recursion_depth;
  ::varnu::file *file;    // the file being executed; none after a script released it
  ::varnu::cred *cred;    // the credentials being prepared; none once installed
  int unsafe;      // LSM_UNSAFE_* bits
  unsigned int per_clear;  // personality bits to clear on an identity change
  int argc, envc;
  const char *filename;  // as process listings show it
  const char *interp;    // the file really executed
  unsigned interp_flags;
  unsigned interp_data;
  unsigned long loader, exec;  // user addresses moved with the stack
};

// An executable format.
struct binfmt {
  list_link lh;  // in `formats`
  ::varnu::module *module;
  int (*load_binary)(bprm *);
  int (*load_shlib)(file *);
  int (*core_dump)(coredump_state *cprm);
  unsigned long min_coredump;  // the smallest core-size limit worth a dump
};

// The format registry.
void __register_binfmt(binfmt *fmt, int insert);
inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
inline void insert_binfmt(binfmt *fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(binfmt *fmt);

// Callbacks of the formats.
int prepare_binprm(bprm *b);
int search_binary_handler(bprm *b);
int flush_old_exec(bprm *b);
void setup_new_exec(bprm *b);
void install_exec_creds(bprm *b);
int setup_arg_pages(bprm *b, unsigned long stack_top, int executable_stack);
void set_binfmt(binfmt *fmt);
int remove_arg_zero(bprm *b);
int copy_strings_kernel(int argc, const char *const *argv, bprm *b);
int bprm_change_interp(const char *interp, bprm *b);
void would_dump(bprm *b, file *f);
file *open_exec(const char *name);
long read_code(file *f, unsigned long addr, loff_t pos, size_t len);

// Executions started by the kernel (the first program, user-mode helpers):
// `fname` is a copied path name, which the call releases; the vectors are
// read with the caller's address limit.
int do_execve(filename *fname, const char __user *const __user *argv, const char __user *const __user *envp);
int do_execveat(int fd, filename *fname, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags);

extern "C" {
long sys_execve(const char __user *name, const char __user *const __user *argv,
                const char __user *const __user *envp);
long sys_execveat(int fd, const char __user *name, const char __user *const __user *argv,
                  const char __user *const __user *envp, int flags);
long SyS_uselib(const char __user *library);
}

// Whole-file reads into memory.
enum kernel_read_file_id {
  READING_UNKNOWN,
  READING_FIRMWARE,
  READING_FIRMWARE_PREALLOC_BUFFER,
  READING_MODULE,
  READING_KEXEC_IMAGE,
  READING_KEXEC_INITRAMFS,
  READING_POLICY,
  READING_MAX_ID,
};
int kernel_read_file(file *f, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
                               kernel_read_file_id id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id);

// The dumpable mode of processes that changed identity
// (/proc/sys/fs/suid_dumpable).
extern int suid_dumpable;

// The built-in formats and their registration at boot.
extern binfmt script_format;
int init_script_binfmt();
int init_elf_binfmt();

}  // namespace varnu
