// The ELF executable format.  load_elf_binary turns an execution whose file
// is a 32-bit little-endian MIPS o32 program (fixed ET_EXEC or
// position-independent ET_DYN) into the running program: it checks the
// headers, opens the program interpreter, passes the point of no return,
// maps the segments (with a load bias for ET_DYN), creates the bss and the
// program break, maps the interpreter, builds the initial stack with the
// auxiliary vector and starts the thread.  load_elf_library maps a
// one-segment library for uselib.
#include <mips/abi.h>
#include <mips/cpu-probe.h>
#include <mips/mmap.h>
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>
#include <mips/vdso.h>
#include <varnu/binfmt_elf.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/elf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/personality.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
constexpr unsigned long elf_pagestart(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long elf_pageoffset(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long elf_pagealign(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }
// An address the program cannot use (an error value is one, too).
constexpr bool bad_addr(unsigned long x) { return x >= ELF_TASK_SIZE; }

// The program-header table may fill one page at most.
constexpr unsigned long ELF_MAX_PHDR_BYTES = 4096;
constexpr u32 PT_INTERP_MIN = 2, PT_INTERP_MAX = 4096;
constexpr unsigned long ELF_CLKTCK = 100;
constexpr unsigned ELF_RANDOM_BYTES = 16;

// The headers of the program and its interpreter, kept for one load.
struct elf_scratch {
  elf32_hdr elf_ex;
  elf32_hdr interp_elf_ex;
};

bool elf_magic_ok(const elf32_hdr *h) { return memcmp(h->e_ident, ELFMAG, SELFMAG) == 0; }

bool has_mmap(file *f) { return f->f_op && f->f_op->mmap; }

int make_prot(u32 p_flags) {
  int prot = 0;
  if (p_flags & PF_R) prot |= PROT_READ;
  if (p_flags & PF_W) prot |= PROT_WRITE;
  if (p_flags & PF_X) prot |= PROT_EXEC;
  return prot;
}

// A segment whose place or size lies outside the user range.
bool segment_out_of_range(unsigned long k, const elf32_phdr *ph) {
  return bad_addr(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > ELF_TASK_SIZE ||
         ELF_TASK_SIZE - ph->p_memsz < k;
}

// The interpreter's segments.  Returns its load address, or an error value
// (-1 when the interpreter is not a loadable ELF object).
unsigned long load_elf_interp(const elf32_hdr *interp_ex, file *interpreter, unsigned long no_base,
                              const elf32_phdr *phdrs) {
  if (interp_ex->e_type != ET_EXEC && interp_ex->e_type != ET_DYN) return static_cast<unsigned long>(-1);
  if (!elf_check_arch(interp_ex) || !has_mmap(interpreter)) return static_cast<unsigned long>(-1);

  unsigned long total_size = total_mapping_size(phdrs, interp_ex->e_phnum);
  if (!total_size) return static_cast<unsigned long>(-EINVAL);

  unsigned long load_addr = 0, elf_bss = 0, last_bss = 0;
  bool load_addr_set = false;
  const elf32_phdr *ph = phdrs;
  for (int i = 0; i < interp_ex->e_phnum; i++, ph++) {
    if (ph->p_type != PT_LOAD) continue;
    int type = MAP_PRIVATE | MAP_DENYWRITE;
    const int prot = make_prot(ph->p_flags);
    const unsigned long vaddr = ph->p_vaddr;
    if (interp_ex->e_type == ET_EXEC || load_addr_set)
      type |= MAP_FIXED;
    else if (no_base && interp_ex->e_type == ET_DYN)
      load_addr = -vaddr;  // the first segment goes where the mapping code puts it

    const unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, ph, prot, type, total_size);
    total_size = 0;
    if (bad_addr(map_addr)) return map_addr;

    if (!load_addr_set && interp_ex->e_type == ET_DYN) {
      load_addr = map_addr - elf_pagestart(vaddr);
      load_addr_set = true;
    }

    unsigned long k = load_addr + ph->p_vaddr;
    if (segment_out_of_range(k, ph)) return static_cast<unsigned long>(-ENOMEM);

    k = load_addr + ph->p_vaddr + ph->p_filesz;
    if (k > elf_bss) elf_bss = k;
    k = load_addr + ph->p_vaddr + ph->p_memsz;
    if (k > last_bss) last_bss = k;
  }

  // The tail of the last file page belongs to the bss: zero it, then give
  // the rest of the bss its own anonymous pages.
  if (padzero(elf_bss)) return static_cast<unsigned long>(-EFAULT);
  elf_bss = elf_pagealign(elf_bss);
  last_bss = elf_pagealign(last_bss);
  if (last_bss > elf_bss) {
    const int error = vm_brk(elf_bss, last_bss - elf_bss);
    if (error) return static_cast<unsigned long>(error);
  }
  return load_addr;
}

// The stack top of a new program: randomised by whole pages when the
// layout is.
unsigned long randomize_stack_top(unsigned long stack_top) {
  unsigned long random_variable = 0;
  if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE)) {
    random_variable = get_random_long() & STACK_RND_MASK;
    random_variable <<= PAGE_SHIFT;
  }
  return elf_pagealign(stack_top) - random_variable;
}

// The initial stack, from the top down: the platform string, 16 random
// bytes, then (16-byte aligned) the argument count, the argument and
// environment pointer vectors and the auxiliary vector.
int create_elf_tables(bprm *b, const elf32_hdr *exec, unsigned long load_addr, unsigned long interp_load_addr) {
  mm_struct *mm = current->mm;
  unsigned long p = arch_align_stack(b->p);

  unsigned long u_platform = 0;
  const char *k_platform = __elf_platform;
  if (k_platform) {
    const size_t len = strlen(k_platform) + 1;
    u_platform = p - len;
    p = u_platform;
    if (copy_to_user(reinterpret_cast<void __user *>(u_platform), k_platform, len)) return -EFAULT;
  }

  u8 k_rand_bytes[ELF_RANDOM_BYTES];
  get_random_bytes(k_rand_bytes, sizeof k_rand_bytes);
  const unsigned long u_rand_bytes = p - sizeof k_rand_bytes;
  p = u_rand_bytes;
  if (copy_to_user(reinterpret_cast<void __user *>(u_rand_bytes), k_rand_bytes, sizeof k_rand_bytes))
    return -EFAULT;

  // The auxiliary vector, kept in the address space for /proc.
  unsigned long *elf_info = mm->saved_auxv;
  unsigned ei_index = 0;
  auto aux = [&](unsigned long id, unsigned long val) {
    elf_info[ei_index++] = id;
    elf_info[ei_index++] = val;
  };
  const cred *c = current_cred();
  aux(AT_SYSINFO_EHDR, mm->context.vdso);
  aux(AT_HWCAP, elf_hwcap);
  aux(AT_PAGESZ, PAGE_SIZE);
  aux(AT_CLKTCK, ELF_CLKTCK);
  aux(AT_PHDR, load_addr + exec->e_phoff);
  aux(AT_PHENT, sizeof(elf32_phdr));
  aux(AT_PHNUM, exec->e_phnum);
  aux(AT_BASE, interp_load_addr);
  aux(AT_FLAGS, 0);
  aux(AT_ENTRY, exec->e_entry);
  aux(AT_UID, from_kuid_munged(c->user_ns, c->uid));
  aux(AT_EUID, from_kuid_munged(c->user_ns, c->euid));
  aux(AT_GID, from_kgid_munged(c->user_ns, c->gid));
  aux(AT_EGID, from_kgid_munged(c->user_ns, c->egid));
  aux(AT_SECURE, static_cast<unsigned long>(cap_bprm_secureexec(b)));
  aux(AT_RANDOM, u_rand_bytes);
  aux(AT_EXECFN, b->exec);
  if (k_platform) aux(AT_PLATFORM, u_platform);
  if (b->interp_flags & BINPRM_FLAGS_EXECFD) aux(AT_EXECFD, b->interp_data);
  // The rest of the vector is zero; its first pair is the terminator.
  memset(&elf_info[ei_index], 0, sizeof mm->saved_auxv - ei_index * sizeof elf_info[0]);
  ei_index += 2;

  const int argc = b->argc, envc = b->envc;
  const unsigned long items = static_cast<unsigned long>(argc + 1) + static_cast<unsigned long>(envc + 1) + 1;
  unsigned long sp = p - ei_index * sizeof(u32);
  sp = (sp - items * sizeof(u32)) & ~15UL;
  b->p = sp;

  if (!find_extend_vma(mm, b->p)) return -EFAULT;

  u32 __user *up = reinterpret_cast<u32 __user *>(sp);
  if (put_user(static_cast<u32>(argc), up++)) return -EFAULT;
  // The strings already lie on the stack: walk them to fill the vectors.
  unsigned long s = mm->arg_start;
  mm->arg_end = s;
  for (int i = 0; i < argc; i++) {
    if (put_user(static_cast<u32>(s), up++)) return -EFAULT;
    const long len = strnlen_user(reinterpret_cast<const char __user *>(s), MAX_ARG_STRLEN);
    if (!len || len > static_cast<long>(MAX_ARG_STRLEN)) return -EINVAL;
    s += static_cast<unsigned long>(len);
  }
  if (put_user(0u, up++)) return -EFAULT;
  mm->arg_end = mm->env_start = mm->env_end = s;
  for (int i = 0; i < envc; i++) {
    if (put_user(static_cast<u32>(s), up++)) return -EFAULT;
    const long len = strnlen_user(reinterpret_cast<const char __user *>(s), MAX_ARG_STRLEN);
    if (!len || len > static_cast<long>(MAX_ARG_STRLEN)) return -EINVAL;
    s += static_cast<unsigned long>(len);
  }
  if (put_user(0u, up++)) return -EFAULT;
  mm->env_end = s;

  u32 words[AT_VECTOR_SIZE];
  for (unsigned i = 0; i < ei_index; i++) words[i] = static_cast<u32>(elf_info[i]);
  if (copy_to_user(up, words, ei_index * sizeof(u32))) return -EFAULT;
  return 0;
}

// The new thread's processor personality: 32-bit FP registers, the o32
// system-call ABI, the FP mode and NaN encoding the program asked for.
void set_elf_personality(elf_fp_state *state) {
  clear_tsk_thread_flag(current, TIF_HYBRID_FPREGS);
  set_tsk_thread_flag(current, TIF_32BIT_FPREGS);
  current->thread.abi = &mips_abi_o32;
  mips_set_personality_fp(state);
  mips_set_personality_nan(state);
  if ((current->personality & PER_MASK) != 0) current->personality = 0;
}

}  // namespace

binfmt elf_format = {
    .lh = {},
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    // PLACEHOLDER (core dumps, elf_core_dump): no core writer until the
    // core-dump code exists.
    .core_dump = nullptr,
    .min_coredump = ELF_MIN_ALIGN,
};

bool elf_check_arch(const elf32_hdr *hdr) {
  if (hdr->e_ident[EI_CLASS] != ELFCLASS32) return false;
  // o32 only: no n32, no 64-bit FP registers, ABI field 0 or 1.
  if (hdr->e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64 | (EF_MIPS_ABI & ~0x1000u))) return false;
  return hdr->e_machine == EM_MIPS;
}

elf32_phdr *load_elf_phdrs(const elf32_hdr *hdr, file *f) {
  if (hdr->e_phentsize != sizeof(elf32_phdr)) return nullptr;
  const unsigned long size = static_cast<unsigned long>(hdr->e_phnum) * sizeof(elf32_phdr);
  if (size == 0 || size > ELF_MAX_PHDR_BYTES) return nullptr;
  auto *phdrs = static_cast<elf32_phdr *>(kmalloc(size, GFP_KERNEL));
  if (!phdrs) return nullptr;
  loff_t pos = hdr->e_phoff;
  const ssize_t n = kernel_read(f, phdrs, size, &pos);
  if (n != static_cast<ssize_t>(size)) {
    kfree(phdrs);
    return nullptr;
  }
  return phdrs;
}

unsigned long total_mapping_size(const elf32_phdr *phdrs, int count) {
  int first = -1, last = -1;
  for (int i = 0; i < count; i++) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    last = i;
    if (first == -1) first = i;
  }
  if (first == -1) return 0;
  return phdrs[last].p_vaddr + phdrs[last].p_memsz - elf_pagestart(phdrs[first].p_vaddr);
}

unsigned long elf_map(file *f, unsigned long addr, const elf32_phdr *ph, int prot, int type,
                      unsigned long total_size) {
  unsigned long size = ph->p_filesz + elf_pageoffset(ph->p_vaddr);
  const unsigned long off = ph->p_offset - elf_pageoffset(ph->p_vaddr);
  addr = elf_pagestart(addr);
  size = elf_pagealign(size);
  // A segment without file bytes (all bss) maps nothing here.
  if (!size) return addr;
  unsigned long map_addr;
  if (total_size) {
    // Reserve the room of the whole image, then give back what lies beyond
    // this segment: the later segments go there at fixed addresses.
    total_size = elf_pagealign(total_size);
    map_addr = vm_mmap(f, addr, total_size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type), off);
    if (!bad_addr(map_addr) && total_size > size) vm_munmap(map_addr + size, total_size - size);
  } else {
    map_addr = vm_mmap(f, addr, size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type), off);
  }
  return map_addr;
}

int set_brk(unsigned long start, unsigned long end) {
  start = elf_pagealign(start);
  end = elf_pagealign(end);
  if (end > start) {
    const int error = vm_brk(start, end - start);
    if (error) return error;
  }
  current->mm->start_brk = current->mm->brk = end;
  return 0;
}

int padzero(unsigned long addr) {
  unsigned long nbyte = elf_pageoffset(addr);
  if (nbyte) {
    nbyte = ELF_MIN_ALIGN - nbyte;
    if (clear_user(reinterpret_cast<void __user *>(addr), nbyte)) return -EFAULT;
  }
  return 0;
}

int load_elf_binary(bprm *b) {
  int retval;
  file *interpreter = nullptr;
  char *elf_interpreter = nullptr;
  elf32_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
  int executable_stack = EXSTACK_DEFAULT;
  // The processor's FP-ABI record starts all unknown.
  elf_fp_state arch_state = {.nan_2008 = -1, .program_fp_abi = -1, .interpreter_fp_abi = -1};
  unsigned long load_addr = 0, load_bias = 0, elf_entry, interp_load_addr = 0;
  unsigned long elf_bss = 0, elf_brk = 0;
  unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
  bool load_addr_set = false, has_interpreter = false;
  const elf32_phdr *ph;

  auto *loc = static_cast<elf_scratch *>(kmalloc(sizeof(elf_scratch), GFP_KERNEL));
  if (!loc) return -ENOMEM;
  memcpy(&loc->elf_ex, b->buf, sizeof loc->elf_ex);

  // 1. Is this an ELF program for this processor?
  retval = -ENOEXEC;
  if (!elf_magic_ok(&loc->elf_ex)) goto out;
  if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN) goto out;
  if (!elf_check_arch(&loc->elf_ex)) goto out;
  if (!has_mmap(b->file)) goto out;

  // 2. Its program headers.
  elf_phdata = load_elf_phdrs(&loc->elf_ex, b->file);
  if (!elf_phdata) goto out;

  // 3. The program interpreter (only the first PT_INTERP counts).
  ph = elf_phdata;
  for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
    if (ph->p_type != PT_INTERP) continue;
    retval = -ENOEXEC;
    if (ph->p_filesz > PT_INTERP_MAX || ph->p_filesz < PT_INTERP_MIN) goto out_free_ph;
    retval = -ENOMEM;
    elf_interpreter = static_cast<char *>(kmalloc(ph->p_filesz, GFP_KERNEL));
    if (!elf_interpreter) goto out_free_ph;
    {
      loff_t pos = ph->p_offset;
      const ssize_t n = kernel_read(b->file, elf_interpreter, ph->p_filesz, &pos);
      if (n != static_cast<ssize_t>(ph->p_filesz)) {
        retval = n < 0 ? static_cast<int>(n) : -EIO;
        goto out_free_interp;
      }
    }
    retval = -ENOEXEC;
    if (elf_interpreter[ph->p_filesz - 1] != '\0') goto out_free_interp;

    interpreter = open_exec(elf_interpreter);
    if (IS_ERR(interpreter)) {
      retval = static_cast<int>(PTR_ERR(interpreter));
      interpreter = nullptr;
      goto out_free_interp;
    }
    // A program whose interpreter may not be read must not dump either.
    would_dump(b, interpreter);
    {
      loff_t pos = 0;
      const ssize_t n = kernel_read(interpreter, &loc->interp_elf_ex, sizeof loc->interp_elf_ex, &pos);
      if (n != static_cast<ssize_t>(sizeof loc->interp_elf_ex)) {
        retval = n < 0 ? static_cast<int>(n) : -EIO;
        goto out_free_dentry;
      }
    }
    break;
  }

  // 4. The stack's executability and the processor's own headers.
  ph = elf_phdata;
  for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
    if (ph->p_type == PT_GNU_STACK) {
      executable_stack = (ph->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    } else if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
      retval = arch_elf_pt_proc(&loc->elf_ex, ph, b->file, false, &arch_state);
      if (retval) goto out_free_dentry;
    }
  }

  // 5. The interpreter's headers.
  if (elf_interpreter) {
    retval = -ELIBBAD;
    if (!elf_magic_ok(&loc->interp_elf_ex)) goto out_free_dentry;
    if (!elf_check_arch(&loc->interp_elf_ex)) goto out_free_dentry;
    interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
    if (!interp_elf_phdata) goto out_free_dentry;
    ph = interp_elf_phdata;
    for (int i = 0; i < loc->interp_elf_ex.e_phnum; i++, ph++) {
      if (ph->p_type < PT_LOPROC || ph->p_type > PT_HIPROC) continue;
      retval = arch_elf_pt_proc(&loc->interp_elf_ex, ph, interpreter, true, &arch_state);
      if (retval) goto out_free_dentry;
    }
  }

  has_interpreter = elf_interpreter != nullptr;

  // 6. Can this processor run the program's (and interpreter's) FP ABI?
  retval = arch_check_elf(&loc->elf_ex, has_interpreter, &loc->interp_elf_ex, &arch_state);
  if (retval) goto out_free_dentry;

  // 7. The point of no return.
  retval = flush_old_exec(b);
  if (retval) goto out_free_dentry;

  // 8. The new thread's personality and layout randomisation.
  set_elf_personality(&arch_state);
  if (mips_elf_read_implies_exec(&loc->elf_ex, executable_stack)) current->personality |= READ_IMPLIES_EXEC;
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) current->flags |= PF_RANDOMIZE;

  // 9.
  setup_new_exec(b);
  install_exec_creds(b);

  // 10. The stack in its final place.
  retval = setup_arg_pages(b, randomize_stack_top(ELF_STACK_TOP), executable_stack);
  if (retval) goto out_free_dentry;
  current->mm->start_stack = b->p;

  // 11. The segments.  A position-independent program without any
  // loadable segment has nothing to place (and nothing to run).
  if (loc->elf_ex.e_type == ET_DYN && !total_mapping_size(elf_phdata, loc->elf_ex.e_phnum)) {
    retval = -EINVAL;
    goto out_free_dentry;
  }
  ph = elf_phdata;
  for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
    if (ph->p_type != PT_LOAD) continue;

    if (elf_brk > elf_bss) {
      // A previous segment's bss: its own pages, and the rest of its last
      // file page zeroed (a read-only page may refuse; that is accepted).
      retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
      if (retval) goto out_free_dentry;
      unsigned long nbyte = elf_pageoffset(elf_bss);
      if (nbyte) {
        nbyte = ELF_MIN_ALIGN - nbyte;
        if (nbyte > elf_brk - elf_bss) nbyte = elf_brk - elf_bss;
        (void)clear_user(reinterpret_cast<void __user *>(elf_bss + load_bias), nbyte);
      }
    }

    const int elf_prot = make_prot(ph->p_flags);
    int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
    const unsigned long vaddr = ph->p_vaddr;
    unsigned long total_size = 0;
    if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
      elf_flags |= MAP_FIXED;
    } else {
      // The first segment of a position-independent program: two thirds
      // up the user range, plus the random offset of the map base.
      load_bias = ELF_ET_DYN_BASE - vaddr;
      if (current->flags & PF_RANDOMIZE) load_bias += arch_mmap_rnd();
      load_bias = elf_pagestart(load_bias);
      total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
      if (!total_size) {
        retval = -EINVAL;
        goto out_free_dentry;
      }
    }

    const unsigned long error = elf_map(b->file, load_bias + vaddr, ph, elf_prot, elf_flags, total_size);
    if (bad_addr(error)) {
      retval = IS_ERR_VALUE(error) ? static_cast<int>(error) : -EINVAL;
      goto out_free_dentry;
    }

    if (!load_addr_set) {
      load_addr_set = true;
      load_addr = ph->p_vaddr - ph->p_offset;
      if (loc->elf_ex.e_type == ET_DYN) {
        load_bias += error - elf_pagestart(load_bias + vaddr);
        load_addr += load_bias;
      }
    }

    unsigned long k = ph->p_vaddr;
    if (k < start_code) start_code = k;
    if (start_data < k) start_data = k;
    if (segment_out_of_range(k, ph)) {
      retval = -EINVAL;
      goto out_free_dentry;
    }
    k = ph->p_vaddr + ph->p_filesz;
    if (k > elf_bss) elf_bss = k;
    if ((ph->p_flags & PF_X) && end_code < k) end_code = k;
    if (end_data < k) end_data = k;
    k = ph->p_vaddr + ph->p_memsz;
    if (k > elf_brk) elf_brk = k;
  }

  // 12. Everything moves by the bias; the bss past the file data.
  loc->elf_ex.e_entry += load_bias;
  elf_bss += load_bias;
  elf_brk += load_bias;
  start_code += load_bias;
  end_code += load_bias;
  start_data += load_bias;
  end_data += load_bias;

  retval = set_brk(elf_bss, elf_brk);
  if (retval) goto out_free_dentry;
  if (elf_bss != elf_brk && padzero(elf_bss)) {
    retval = -EFAULT;
    goto out_free_dentry;
  }

  // 13. The interpreter, or the program itself, gets control first.
  if (has_interpreter) {
    elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
    if (!IS_ERR_VALUE(elf_entry)) {
      interp_load_addr = elf_entry;
      elf_entry += loc->interp_elf_ex.e_entry;
    }
    if (bad_addr(elf_entry)) {
      retval = IS_ERR_VALUE(elf_entry) ? static_cast<int>(elf_entry) : -EINVAL;
      goto out_free_dentry;
    }
    allow_write_access(interpreter);
    fput(interpreter);
    interpreter = nullptr;
    kfree(elf_interpreter);
    elf_interpreter = nullptr;
  } else {
    elf_entry = loc->elf_ex.e_entry;
    if (bad_addr(elf_entry)) {
      retval = -EINVAL;
      goto out_free_dentry;
    }
  }

  // 14.
  kfree(interp_elf_phdata);
  interp_elf_phdata = nullptr;
  kfree(elf_phdata);
  elf_phdata = nullptr;
  set_binfmt(&elf_format);
  retval = arch_setup_additional_pages(b, has_interpreter);
  if (retval) goto out;

  // 15.
  retval = create_elf_tables(b, &loc->elf_ex, load_addr, interp_load_addr);
  if (retval) goto out;

  // 16. The program's layout, for /proc and the break.
  {
    mm_struct *mm = current->mm;
    mm->end_code = end_code;
    mm->start_code = start_code;
    mm->start_data = start_data;
    mm->end_data = end_data;
    mm->start_stack = b->p;
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
      mm->brk = mm->start_brk = arch_randomize_brk(mm);
      current->brk_randomized = 1;
    }
  }
  if (current->personality & MMAP_PAGE_ZERO) {
    // Some old programs read page zero: give them a readable one.
    (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
  }

  // 17. A clean register set; only the stack pointer is set for real.
  {
    register_frame *regs = task_pt_regs(current);
    for (int r = 1; r <= 28; r++) regs->regs[r] = 0;
    regs->regs[30] = 0;
    regs->regs[31] = 0;
    start_thread(regs, elf_entry, b->p);
  }
  retval = 0;
  goto out;

out_free_dentry:
  kfree(interp_elf_phdata);
  if (interpreter) {
    allow_write_access(interpreter);
    fput(interpreter);
  }
out_free_interp:
  kfree(elf_interpreter);
out_free_ph:
  kfree(elf_phdata);
out:
  kfree(loc);
  return retval;
}

int load_elf_library(file *f) {
  elf32_hdr elf_ex;
  loff_t pos = 0;
  ssize_t n = kernel_read(f, &elf_ex, sizeof elf_ex, &pos);
  if (n != static_cast<ssize_t>(sizeof elf_ex)) return -ENOEXEC;
  if (!elf_magic_ok(&elf_ex) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) ||
      !has_mmap(f))
    return -ENOEXEC;

  const unsigned long size = static_cast<unsigned long>(elf_ex.e_phnum) * sizeof(elf32_phdr);
  if (size == 0) return -ENOEXEC;
  auto *phdata = static_cast<elf32_phdr *>(kmalloc(size, GFP_KERNEL));
  if (!phdata) return -ENOMEM;
  int error = -ENOEXEC;
  const elf32_phdr *eppnt = nullptr;
  int loadable = 0;
  pos = elf_ex.e_phoff;
  n = kernel_read(f, phdata, size, &pos);
  if (n != static_cast<ssize_t>(size)) goto out;
  for (int i = 0; i < elf_ex.e_phnum; i++) {
    if (phdata[i].p_type != PT_LOAD) continue;
    loadable++;
    eppnt = &phdata[i];
  }
  if (loadable != 1) goto out;
  {
    const unsigned long start = elf_pagestart(eppnt->p_vaddr);
    const unsigned long addr =
        vm_mmap(f, start, eppnt->p_filesz + elf_pageoffset(eppnt->p_vaddr), PROT_READ | PROT_WRITE | PROT_EXEC,
                MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, eppnt->p_offset - elf_pageoffset(eppnt->p_vaddr));
    if (addr != start) {
      error = static_cast<int>(addr);
      goto out;
    }
    const unsigned long file_end = eppnt->p_vaddr + eppnt->p_filesz;
    if (padzero(file_end)) {
      error = -EFAULT;
      goto out;
    }
    const unsigned long len = elf_pagealign(file_end);
    const unsigned long bss = eppnt->p_memsz + eppnt->p_vaddr;
    error = bss > len ? vm_brk(len, bss - len) : 0;
  }
out:
  kfree(phdata);
  return error;
}

int init_elf_binfmt() {
  register_binfmt(&elf_format);
  return 0;
}
core_initcall(init_elf_binfmt);

}  // namespace varnu
