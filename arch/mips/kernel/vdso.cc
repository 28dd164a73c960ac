// The processor's side of program execution: which ELF programs this
// processor accepts (the NaN encoding they were built for), whether
// readable memory is also executable, the initial FCSR of a new program,
// and the vDSO with its page of time data, kept current by timekeeping.
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/vdso.h>
#include <mips/barrier.h>
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

// The linked vDSO inside the image (arch/mips/vdso/vdso_image.S).
extern "C" char vdso_o32_start[], vdso_o32_end[];

namespace varnu {

namespace {
// The image's pages and the terminating empty entry.
constexpr unsigned VDSO_MAX_PAGES = 4;
page *vdso_pages[VDSO_MAX_PAGES + 1];

constexpr unsigned ABIFLAGS_SIZE = 24, ABIFLAGS_FP_ABI = 7;
constexpr int FP_ABI_OLD_64 = 4;
constexpr int EXSTACK_DISABLE_X = 1;
}  // namespace

vdso_image vdso_image_o32 = {
    .data = vdso_o32_start,
    .size = 0,
    .off_sigreturn = 0x558,
    .off_rt_sigreturn = 0x550,
    .mapping = {.name = "[vdso]", .pages = vdso_pages, .fault = nullptr, .mremap = nullptr},
};

alignas(4096) vdso_data_store vdso_data_page;

// --- ELF checks -----------------------------------------------------------------

int arch_elf_pt_proc(const elf32_hdr *ehdr, const void *phdr, file *elf, bool is_interp, elf_fp_state *state) {
  int *abi = is_interp ? &state->interpreter_fp_abi : &state->program_fp_abi;
  u32 type;
  u64 offset, filesz;
  if (ehdr->e_ident[EI_CLASS] == ELFCLASS32) {
    if (ehdr->e_flags & EF_MIPS_FP64) *abi = FP_ABI_OLD_64;
    const auto *ph = static_cast<const elf32_phdr *>(phdr);
    type = ph->p_type;
    offset = ph->p_offset;
    filesz = ph->p_filesz;
  } else {
    const auto *ph = static_cast<const elf64_phdr *>(phdr);
    type = ph->p_type;
    offset = ph->p_offset;
    filesz = ph->p_filesz;
  }
  if (type != PT_MIPS_ABIFLAGS) return 0;
  if (filesz < ABIFLAGS_SIZE) return -EINVAL;
  u8 flags[ABIFLAGS_SIZE];
  loff_t pos = static_cast<loff_t>(offset);
  const ssize_t n = kernel_read(elf, flags, ABIFLAGS_SIZE, &pos);
  if (n < 0) return static_cast<int>(n);
  if (n != ABIFLAGS_SIZE) return -EIO;
  *abi = flags[ABIFLAGS_FP_ABI];
  return 0;
}

int arch_check_elf(const elf32_hdr *ehdr, bool has_interpreter, const elf32_hdr *interp_ehdr, elf_fp_state *state) {
  if (ehdr->e_flags & EF_MIPS_NAN2008) {
    if (!mips_use_nan_2008) return -ENOEXEC;
    state->nan_2008 = 1;
  } else {
    if (!mips_use_nan_legacy) return -ENOEXEC;
    state->nan_2008 = 0;
  }
  if (has_interpreter && ((interp_ehdr->e_flags ^ ehdr->e_flags) & EF_MIPS_NAN2008)) return -ELIBBAD;
  // The recorded FP ABIs need no further check: o32 programs always run
  // with 32-bit FP registers here.
  return 0;
}

bool mips_elf_read_implies_exec(const elf32_hdr *, int exstack) {
  if (exstack != EXSTACK_DISABLE_X) return true;
  return !cpu_has_rixi();
}

void mips_set_personality_fp(elf_fp_state *) {
  // A new program always starts in the FR=0 register mode.
}

void mips_set_personality_nan(elf_fp_state *state) {
  const cpu_info &c = boot_cpu_data();
  u32 fcr31 = c.fcsr_init;
  switch (state->nan_2008) {
    case 0:
      break;
    case 1:
      if (!(c.fcsr_fixed & FPU_CSR_NAN2008)) fcr31 |= FPU_CSR_NAN2008;
      if (!(c.fcsr_fixed & FPU_CSR_ABS2008)) fcr31 |= FPU_CSR_ABS2008;
      break;
    default:
      BUG();
  }
  current->thread.fpu.fcr31 = fcr31;
}

// --- Time data ------------------------------------------------------------------

void update_vsyscall(timekeeper *tk) {
  vdso_data &d = vdso_data_page.data;
  WRITE_ONCE(d.seq_count, d.seq_count + 1);
  smp_wmb();
  d.xtime_sec = tk->wall_sec;
  d.xtime_nsec = tk->mono_read.shifted_nsec;
  d.wall_to_mono_sec = static_cast<u32>(tk->wall_to_mono.tv_sec);
  d.wall_to_mono_nsec = static_cast<u32>(tk->wall_to_mono.tv_nsec);
  d.cs_shift = tk->mono_read.shift;
  d.clock_mode = tk->mono_read.clock ? tk->mono_read.clock->vdso_mode : 0;
  if (d.clock_mode) {
    d.cs_mult = tk->mono_read.mult;
    d.cs_cycle_last = tk->mono_read.last_cycles;
    d.cs_mask = tk->mono_read.mask;
  }
  smp_wmb();
  WRITE_ONCE(d.seq_count, d.seq_count + 1);
}

void update_vsyscall_tz() {
  vdso_data &d = vdso_data_page.data;
  if (d.clock_mode) {
    d.tz_minuteswest = sys_tz.tz_minuteswest;
    d.tz_dsttime = sys_tz.tz_dsttime;
  }
}

// --- The image ------------------------------------------------------------------

void vdso_set_image(vdso_image *img, char *start, char *end) {
  img->data = start;
  img->size = static_cast<unsigned long>(end - start);
  BUG_ON((reinterpret_cast<unsigned long>(start) | img->size) & (PAGE_SIZE - 1));
  const unsigned long n = img->size >> PAGE_SHIFT;
  BUG_ON(n > VDSO_MAX_PAGES);
  for (unsigned long i = 0; i < n; i++) img->mapping.pages[i] = virt_to_page(start + i * PAGE_SIZE);
  img->mapping.pages[n] = nullptr;
}

int init_vdso() {
  vdso_set_image(&vdso_image_o32, vdso_o32_start, vdso_o32_end);
  return 0;
}
subsys_initcall(init_vdso);

}  // namespace varnu
