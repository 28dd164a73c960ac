// The ELF loader over real MIPS programs made by the cross toolchain
// (tests/fs/binfmt_elf_test.cmake), with readelf's view of each file as the
// oracle: the areas mapped for the segments and the bss, the entry point
// and registers, the initial stack (argument and environment vectors, the
// auxiliary vector in its order), the zeroed tail of the last file page,
// the load bias of position-independent programs, the interpreter, the
// layout randomisation rules, bad headers before and after the point of
// no return, and uselib's libraries.
//
// The files live in ramfs; the address space is the real memory manager's.
// This program plays the execution core around the loader (the point of
// no return switches to the new address space, the stack area is made at
// its final place with the strings on it) and the processor's extra pages
// (the vDSO's data page is part of the kernel image, which a host program
// is not).  User memory is the port's model: a page faults in from the
// area that covers it, filled from the area's file.
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"
#include "mm/mm_machine.h"

#undef O_LARGEFILE

#include <mips/abi.h>
#include <mips/cpu-probe.h>
#include <mips/mmap.h>
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>
#include <varnu/binfmt_elf.h>
#include <varnu/binfmts.h>
#include <varnu/elf.h>
#include <varnu/fcntl.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/pagemap.h>
#include <varnu/personality.h>
#include <varnu/ramfs.h>
#include <varnu/read_write.h>
#include <varnu/rmap.h>
#include <varnu/sched/mm.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>

namespace varnu {
void anon_vma_reset_for_test();
}

using namespace varnu;
using test::files_env;
using test::fs_env;

namespace {

class radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

constexpr unsigned long PG = 4096;
constexpr unsigned long pagestart(unsigned long v) { return v & ~(PG - 1); }
constexpr unsigned long pagealign(unsigned long v) { return (v + PG - 1) & ~(PG - 1); }

#ifdef ELF_FIXTURES
std::string fixture_bytes(const std::string &name) {
  std::ifstream in(std::string(ELF_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#endif

// readelf -hlW's view of a file: type, entry, program-header offset and
// the program headers.
struct readelf_view {
  std::string type;
  unsigned long entry = 0, phoff = 0;
  struct seg {
    std::string type;
    unsigned long offset, vaddr, filesz, memsz;
    std::string flags;
  };
  std::vector<seg> segs;
  std::string interp;
  std::vector<seg> loads() const {
    std::vector<seg> v;
    for (const seg &s : segs)
      if (s.type == "LOAD") v.push_back(s);
    return v;
  }
};

#ifdef ELF_FIXTURES
readelf_view readelf(const std::string &name) {
  std::ifstream in(std::string(ELF_FIXTURES) + "/" + name + ".readelf");
  EXPECT_TRUE(in.good()) << name;
  readelf_view v;
  std::string line;
  bool in_phdrs = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string w;
    ls >> w;
    if (w == "Type:") {
      ls >> v.type;
    } else if (line.find("Entry point address:") != std::string::npos) {
      v.entry = std::stoul(line.substr(line.find("0x")), nullptr, 16);
    } else if (line.find("Start of program headers:") != std::string::npos) {
      v.phoff = std::stoul(line.substr(line.find(':') + 1));
    } else if (w == "Program" && line.find("Headers:") != std::string::npos) {
      in_phdrs = true;
      std::getline(in, line);  // the column titles
    } else if (in_phdrs && w.empty()) {
      in_phdrs = false;
    } else if (in_phdrs && w == "[Requesting") {
      v.interp = line.substr(line.find(": ") + 2);
      v.interp.pop_back();  // ']'
    } else if (in_phdrs) {
      readelf_view::seg s;
      std::string off, va, pa, fs, ms;
      s.type = w;
      ls >> off >> va >> pa >> fs >> ms;
      s.offset = std::stoul(off, nullptr, 16);
      s.vaddr = std::stoul(va, nullptr, 16);
      s.filesz = std::stoul(fs, nullptr, 16);
      s.memsz = std::stoul(ms, nullptr, 16);
      // The flags column is blank for no flags; the alignment follows.
      std::string rest;
      std::getline(ls, rest);
      std::istringstream rs(rest);
      std::vector<std::string> words;
      for (std::string x; rs >> x;) words.push_back(x);
      for (size_t i = 0; i + 1 < words.size(); i++) s.flags += words[i];
      v.segs.push_back(s);
    }
  }
  return v;
}
#endif

unsigned long area_prot_flags(const std::string &flags) {
  unsigned long f = 0;
  if (flags.find('R') != std::string::npos) f |= VM_READ;
  if (flags.find('W') != std::string::npos) f |= VM_WRITE;
  if (flags.find('E') != std::string::npos) f |= VM_EXEC;
  return f;
}

// --- The execution core as this program plays it ----------------------------------

struct exec_model {
  // What the test asks for.
  std::string filename = "/bin/prog";
  std::vector<std::string> argv{"prog", "first argument"}, envp{"HOME=/", "TERM=vt100"};
  std::map<std::string, std::string> files;  // name -> contents, for open_exec
  int flush_error = 0;                       // point of no return fails with this
  int secure = 0;                            // what the capability rules will answer

  // What the loader did.
  bool flushed = false;
  int would_dump_calls = 0;
  unsigned long stack_top = 0;
  int exstack = -1;
  int uses_interp = -1;
  binfmt *format = nullptr;
  std::vector<file *> opened;
};
exec_model *X = nullptr;

}  // namespace

namespace varnu {

// The interpreter: a fresh ramfs file of the model's contents, opened for
// execution (writers denied, as the execution core does).
file *open_exec(const char *name);
void would_dump(bprm *, file *) { X->would_dump_calls++; }

int flush_old_exec(bprm *b) {
  X->flushed = true;
  if (X->flush_error) return X->flush_error;
  current->mm = current->mm_in_use = b->mm;
  b->mm = nullptr;
  // A new address space: the task's area cache starts empty.
  for (vm_area_struct *&v : current->vmacache) v = nullptr;
  current->flags &= ~PF_RANDOMIZE;
  return 0;
}

void setup_new_exec(bprm *) {
  arch_pick_mmap_layout(current->mm);
  current->mm->task_size = 0x80000000;
}

void install_exec_creds(bprm *) {}

// The stack area at its final place (the first page for the strings, and
// the usual 128 KiB of room below), with the file name, the environment
// and the arguments copied to its top as the execution core lays them out.
int setup_arg_pages(bprm *b, unsigned long stack_top, int executable_stack) {
  X->stack_top = stack_top;
  X->exstack = executable_stack;
  stack_top = pagealign(arch_align_stack(stack_top));
  constexpr unsigned long size = 33 * PG;
  const unsigned long a = vm_mmap(nullptr, stack_top - size, size, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0);
  if (IS_ERR_VALUE(a)) return static_cast<int>(a);
  unsigned long p = stack_top - 4;
  auto push = [&](const std::string &s) {
    p -= s.size() + 1;
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user *>(p), s.c_str(), s.size() + 1), 0u);
    return p;
  };
  b->exec = push(X->filename);
  for (size_t i = X->envp.size(); i-- > 0;) push(X->envp[i]);
  for (size_t i = X->argv.size(); i-- > 0;) push(X->argv[i]);
  b->p = p;
  current->mm->arg_start = p;
  current->mm->start_stack = p;
  return 0;
}

void set_binfmt(binfmt *fmt) {
  X->format = fmt;
  current->mm->binfmt = fmt;
}

// The processor's extra pages: two anonymous pages stand in for the
// vDSO's data and code.
int arch_setup_additional_pages(bprm *, int uses_interp) {
  X->uses_interp = uses_interp;
  const unsigned long a = vm_mmap(nullptr, 0, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
  if (IS_ERR_VALUE(a)) return static_cast<int>(a);
  current->mm->context.vdso = a + PG;
  return 0;
}

}  // namespace varnu

namespace {

// One load: memory, files, a current task with a descriptor table, the
// user-memory model faulting from the address space's areas.
class ElfLoad : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ELF_FIXTURES
    GTEST_SKIP() << "no MIPS cross toolchain";
#endif
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    local_irq_save(irq_flags);
    local_irq_enable();
    pagecache_init();
    fs = std::make_unique<fs_env>();
    fe = std::make_unique<files_env>(*fs);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    anon_vma_init();
    mmap_init();
    X = &model;
    saved_platform = __elf_platform;
    saved_hwcap = elf_hwcap;
    saved_randomize = randomize_va_space;
    saved_nan_legacy = mips_use_nan_legacy;
    mips_use_nan_legacy = true;
    randomize_va_space = 0;
    __elf_platform = nullptr;
    elf_hwcap = 0;
    vm_fault_placeholders = {};
    us.set_fault_handler([this](u32 addr, bool write) { return fault_in(addr, write); });
    self = this;
    scope = std::make_unique<host::user_thread_scope>(us);
  }

  void TearDown() override {
    if (!mem) return;
    forget_load();
    scope.reset();
    self = nullptr;
    for (file *f : files_open) fput(f);
    for (auto &[name, n] : nodes) iput(n.ino);
    fe.reset();
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    kmem_cache_destroy(vm_area_cachep);
    kmem_cache_destroy(mm_cachep);
    vm_area_cachep = mm_cachep = nullptr;
    mmap_reset_for_test();
    anon_vma_reset_for_test();
    vm_fault_placeholders = {};
    __elf_platform = saved_platform;
    elf_hwcap = saved_hwcap;
    randomize_va_space = saved_randomize;
    mips_use_nan_legacy = saved_nan_legacy;
    X = nullptr;
    fs.reset();
    host::rcu_grace_period();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
    local_irq_restore(irq_flags);
    mem.reset();
  }

  // A ramfs regular file holding bytes, opened for reading (and execution).
  struct node {
    inode *ino;
    dentry den;
  };
  file *open_file(const std::string &name, const std::string &bytes) {
    auto [it, fresh] = nodes.try_emplace(name);
    node &n = it->second;
    if (fresh) {
      n.ino = ramfs_get_inode(&fs->sb, nullptr, S_IFREG | 0755, 0);
      EXPECT_NE(n.ino, nullptr);
      n.den.d_inode = n.ino;
      n.den.d_lockref.count = 1 << 20;
      n.den.d_parent = &n.den;
      n.den.d_sb = &fs->sb;
      list_init(&n.den.d_lru);
      file *w = alloc(n, FMODE_READ | FMODE_WRITE | FMODE_LSEEK);
      loff_t pos = 0;
      EXPECT_EQ(kernel_write(w, bytes.data(), bytes.size(), &pos), static_cast<ssize_t>(bytes.size()));
      fput(w);
    }
    return alloc(n, FMODE_READ | FMODE_LSEEK | FMODE_EXEC);
  }
  file *alloc(node &n, fmode_t mode) {
    path p = {mntget(fe->mnt), &n.den};
    dget(&n.den);
    file *f = alloc_file(&p, mode, n.ino->i_fop);
    EXPECT_FALSE(IS_ERR(f));
    f->f_flags = O_LARGEFILE;
    file_ra_state_init(&f->f_ra, f->f_mapping);
    return f;
  }

  // User memory: a page comes in from the area covering it, with its
  // protection, its bytes read from the area's file.
  bool fault_in(u32 addr, bool write) {
    mm_struct *mm = current->mm;
    if (!mm) return false;
    vm_area_struct *v = find_vma(mm, addr);
    if (!v || v->start > addr) return false;
    if (write ? !(v->vm_flags & VM_WRITE) : !(v->vm_flags & VM_READ)) return false;
    const u32 pg = addr & ~static_cast<u32>(PG - 1);
    const unsigned prot = (v->vm_flags & VM_WRITE) ? host::user_rw : host::user_read;
    if (us.mapped(pg)) {
      us.protect(pg, PG, prot);
      return true;
    }
    us.map(pg, PG, prot);
    mapped_pages.push_back(pg);
    if (v->mapped_file) {
      std::string buf(PG, '\0');
      loff_t pos = static_cast<loff_t>(v->file_pgoff + ((pg - v->start) >> 12)) << 12;
      const ssize_t n = kernel_read(v->mapped_file, buf.data(), PG, &pos);
      if (n > 0) us.poke(pg, buf.data(), static_cast<size_t>(n));
    }
    return true;
  }
  u32 word(unsigned long addr) {
    u32 w = 0xdeadbeef;
    EXPECT_EQ(copy_from_user(&w, reinterpret_cast<const void __user *>(addr), 4), 0u) << std::hex << addr;
    return w;
  }
  std::string string_at(unsigned long addr) {
    std::string s;
    for (char c; copy_from_user(&c, reinterpret_cast<const void __user *>(addr++), 1) == 0 && c;) s += c;
    return s;
  }

  // The previous load's address space and user pages go.
  void forget_load() {
    if (b.mm) mmput(b.mm);
    b.mm = nullptr;
    if (fs->task.mm) mmput(fs->task.mm);
    fs->task.mm = fs->task.mm_in_use = nullptr;
    for (u32 pg : mapped_pages) us.unmap(pg, PG);
    mapped_pages.clear();
  }

  // An execution of the given bytes (a file of its own): the header
  // buffer, the file, a new address space; the result of the loader.
  int load(const std::string &bytes, unsigned interp_flags = 0, unsigned interp_data = 0) {
    forget_load();
    std::memset(static_cast<void *>(&b), 0, sizeof b);
    b.interp_flags = interp_flags;
    b.interp_data = interp_data;
    std::memcpy(b.buf, bytes.data(), std::min<size_t>(bytes.size(), BINPRM_BUF_SIZE));
    b.file = open_file("/bin/prog" + std::to_string(loads++), bytes);
    files_open.push_back(b.file);
    b.mm = mm_alloc();
    EXPECT_NE(b.mm, nullptr);
    b.argc = static_cast<int>(model.argv.size());
    b.envc = static_cast<int>(model.envp.size());
    b.filename = b.interp = model.filename.c_str();
    // Junk in every register the new program must find cleared.
    register_frame *regs = task_pt_regs(current);
    for (u32 &r : regs->regs) r = 0x5a5a5a5a;
    return load_elf_binary(&b);
  }

  // The areas of the current address space.
  struct area {
    unsigned long start, end, flags;
    bool has_file;
  };
  std::vector<area> areas() {
    std::vector<area> v;
    for (vm_area_struct *a = current->mm->mmap; a; a = a->next)
      v.push_back({a->start, a->end, a->vm_flags, a->mapped_file != nullptr});
    return v;
  }
  const area *area_at(unsigned long addr) {
    static area found;
    for (const area &a : areas())
      if (a.start <= addr && addr < a.end) return &(found = a);
    return nullptr;
  }

  // Every loadable segment of a readelf view is mapped at bias + vaddr:
  // its file part from the file with the segment's protection, its bss
  // (whole pages beyond the file part) anonymous and writable, and the
  // tail of the last file page zero.
  void expect_segments(const readelf_view &v, unsigned long bias, const std::string &bytes) {
    for (const auto &s : v.loads()) {
      SCOPED_TRACE(testing::Message() << "segment at 0x" << std::hex << s.vaddr);
      const unsigned long start = bias + s.vaddr, file_end = start + s.filesz, end = start + s.memsz;
      const area *fa = area_at(start);
      ASSERT_NE(fa, nullptr);
      EXPECT_TRUE(fa->has_file);
      EXPECT_EQ(fa->start, pagestart(start));
      EXPECT_GE(fa->end, pagealign(file_end));
      // Without read/execute inhibition readable memory is executable too.
      EXPECT_EQ(fa->flags & (VM_READ | VM_WRITE | VM_EXEC), area_prot_flags(s.flags) | VM_EXEC);
      EXPECT_TRUE(fa->flags & VM_DENYWRITE);
      // The segment's first file bytes are there.
      std::string head(16, '\0');
      ASSERT_EQ(copy_from_user(head.data(), reinterpret_cast<const void __user *>(start), 16), 0u);
      EXPECT_EQ(head, bytes.substr(s.offset, 16));
      if (end > file_end) {
        // The file has other bytes after the segment's data: the loader
        // zeroed them up to the page end.
        std::string tail(pagealign(file_end) - file_end, '\1');
        if (!tail.empty()) {
          ASSERT_EQ(copy_from_user(tail.data(), reinterpret_cast<const void __user *>(file_end), tail.size()), 0u);
          EXPECT_EQ(tail, std::string(tail.size(), '\0'));
          EXPECT_NE(bytes.substr(s.offset + s.filesz, tail.size()), std::string(tail.size(), '\0'))
              << "the file's own bytes there should be non-zero for this check to mean anything";
        }
        if (pagealign(end) > pagealign(file_end)) {
          const area *ba = area_at(pagealign(file_end));
          ASSERT_NE(ba, nullptr);
          EXPECT_FALSE(ba->has_file);
          EXPECT_TRUE(ba->flags & VM_WRITE);
          EXPECT_GE(ba->end, pagealign(end));
          EXPECT_EQ(word(end - 4), 0u);
        }
      }
    }
  }

  // The initial stack: argc, the vectors, the auxiliary vector; returns the
  // auxiliary vector's pairs.
  std::vector<std::pair<u32, u32>> expect_stack() {
    const unsigned long sp = task_pt_regs(current)->regs[29];
    EXPECT_EQ(sp, b.p);
    EXPECT_EQ(sp % 16, 0u);
    unsigned long at = sp;
    EXPECT_EQ(word(at), model.argv.size());
    at += 4;
    std::vector<std::string> argv, envp;
    for (u32 p; (p = word(at)) != 0; at += 4) argv.push_back(string_at(p));
    at += 4;
    for (u32 p; (p = word(at)) != 0; at += 4) envp.push_back(string_at(p));
    at += 4;
    EXPECT_EQ(argv, model.argv);
    EXPECT_EQ(envp, model.envp);
    mm_struct *mm = current->mm;
    EXPECT_EQ(mm->arg_start, word(sp + 4));
    EXPECT_EQ(mm->env_start, mm->arg_end);
    EXPECT_EQ(mm->env_start, word(sp + 4 * (model.argv.size() + 2)));
    EXPECT_EQ(string_at(mm->env_end - 1 - model.envp.back().size()), model.envp.back());
    std::vector<std::pair<u32, u32>> aux;
    for (;;) {
      const u32 type = word(at), value = word(at + 4);
      at += 8;
      aux.emplace_back(type, value);
      if (type == AT_NULL || aux.size() > AT_VECTOR_SIZE / 2) break;
    }
    // The saved copy holds the same pairs, zero beyond them.
    for (size_t i = 0; i < AT_VECTOR_SIZE; i++) {
      const unsigned long want = i / 2 < aux.size() ? (i % 2 ? aux[i / 2].second : aux[i / 2].first) : 0;
      EXPECT_EQ(mm->saved_auxv[i], want) << "word " << i;
    }
    return aux;
  }

  // The pairs a program gets, in order.
  std::vector<std::pair<u32, u32>> expected_aux(unsigned long phdr, unsigned long base, unsigned long entry,
                                                unsigned long phnum, const std::vector<std::pair<u32, u32>> &got) {
    const cred *c = current_cred();
    std::vector<std::pair<u32, u32>> want = {
        {AT_SYSINFO_EHDR, current->mm->context.vdso},
        {AT_HWCAP, elf_hwcap},
        {AT_PAGESZ, 4096},
        {AT_CLKTCK, 100},
        {AT_PHDR, phdr},
        {AT_PHENT, 32},
        {AT_PHNUM, phnum},
        {AT_BASE, base},
        {AT_FLAGS, 0},
        {AT_ENTRY, entry},
        {AT_UID, c->uid.val == ~0u ? 65534u : c->uid.val},
        {AT_EUID, c->euid.val == ~0u ? 65534u : c->euid.val},
        {AT_GID, c->gid.val},
        {AT_EGID, c->egid.val},
        {AT_SECURE, static_cast<u32>(model.secure)},
    };
    // AT_RANDOM: 16 bytes on the stack above the vectors; taken as found
    // and checked for place.
    u32 random = 0;
    for (auto &[t, v] : got)
      if (t == AT_RANDOM) random = v;
    EXPECT_GT(random, b.p);
    EXPECT_LE(random + 16, pagealign(X->stack_top));
    want.emplace_back(AT_RANDOM, random);
    want.emplace_back(AT_EXECFN, b.exec);
    u32 platform = 0;
    if (__elf_platform) {
      for (auto &[t, v] : got)
        if (t == AT_PLATFORM) platform = v;
      EXPECT_EQ(string_at(platform), __elf_platform);
      EXPECT_EQ(platform, random + 16);  // right above the random bytes
      want.emplace_back(AT_PLATFORM, platform);
    }
    if (b.interp_flags & BINPRM_FLAGS_EXECFD) want.emplace_back(AT_EXECFD, b.interp_data);
    want.emplace_back(AT_NULL, 0);
    return want;
  }

  std::unique_ptr<mmtest::memory> mem;
  std::unique_ptr<fs_env> fs;
  std::unique_ptr<files_env> fe;
  std::map<std::string, node> nodes;
  std::vector<file *> files_open;
  std::vector<u32> mapped_pages;
  int loads = 0;
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;
  exec_model model;
  bprm b{};
  unsigned long irq_flags = 0;
  const char *saved_platform = nullptr;
  unsigned long saved_hwcap = 0;
  int saved_randomize = 0;
  bool saved_nan_legacy = false;

 public:
  static ElfLoad *self;
  file *open_named(const char *name) {
    auto it = model.files.find(name);
    if (it == model.files.end()) return static_cast<file *>(ERR_PTR(-ENOENT));
    file *f = open_file(name, it->second);
    EXPECT_EQ(deny_write_access_for_test(f), 0);
    return f;
  }
  static int deny_write_access_for_test(file *f);
};
ElfLoad *ElfLoad::self = nullptr;

}  // namespace

namespace varnu {
file *open_exec(const char *name) { return ElfLoad::self->open_named(name); }
}  // namespace varnu

int ElfLoad::deny_write_access_for_test(file *f) { return deny_write_access(f); }

#ifdef ELF_FIXTURES

namespace {

using ElfPrograms = ElfLoad;

// A static fixed-address program, with and without a platform string and
// a descriptor handed over: every mapping, register and stack word.
TEST_F(ElfPrograms, StaticExecutable) {
  const std::string bytes = fixture_bytes("static_exec");
  const readelf_view v = readelf("static_exec");
  ASSERT_EQ(v.type, "EXEC");
  struct variant {
    const char *platform;
    unsigned interp_flags;
    unsigned uid;
  };
  for (const variant &c : {variant{nullptr, 0, 1000}, variant{"bmips4380", BINPRM_FLAGS_EXECFD, ~0u}}) {
    SCOPED_TRACE(c.platform ? c.platform : "no platform");
    __elf_platform = c.platform;
    elf_hwcap = 0x10;
    fs->cr.uid.val = c.uid;
    // Real and effective user differ: a secure execution.
    model.secure = c.uid != 1000;
    model.flushed = false;
    ASSERT_EQ(load(bytes, c.interp_flags, 7), 0);

    EXPECT_TRUE(model.flushed);
    EXPECT_EQ(model.format, &elf_format);
    EXPECT_EQ(model.uses_interp, 0);
    EXPECT_EQ(model.stack_top, ELF_STACK_TOP);  // no randomisation
    EXPECT_EQ(model.exstack, EXSTACK_DISABLE_X);  // GNU_STACK without X
    expect_segments(v, 0, bytes);

    register_frame *regs = task_pt_regs(current);
    EXPECT_EQ(regs->c0_epc, v.entry);
    for (int r = 1; r < 32; r++)
      if (r != 29) EXPECT_EQ(regs->regs[r], 0u) << "register " << r;
    EXPECT_TRUE(test_tsk_thread_flag(current, TIF_32BIT_FPREGS));
    EXPECT_FALSE(test_tsk_thread_flag(current, TIF_HYBRID_FPREGS));
    EXPECT_EQ(current->thread.abi, &mips_abi_o32);
    EXPECT_FALSE(current->flags & PF_RANDOMIZE);
    EXPECT_TRUE(current->personality & READ_IMPLIES_EXEC);  // no read/execute inhibition here

    // The layout the address space records.
    const auto loads = v.loads();
    mm_struct *mm = current->mm;
    EXPECT_EQ(mm->start_code, loads[0].vaddr);
    EXPECT_EQ(mm->end_code, loads[0].vaddr + loads[0].filesz);
    EXPECT_EQ(mm->start_data, loads[1].vaddr);
    EXPECT_EQ(mm->end_data, loads[1].vaddr + loads[1].filesz);
    EXPECT_EQ(mm->start_brk, pagealign(loads[1].vaddr + loads[1].memsz));
    EXPECT_EQ(mm->brk, mm->start_brk);
    EXPECT_EQ(mm->start_stack, b.p);

    const auto got = expect_stack();
    const unsigned long load_addr = loads[0].vaddr - loads[0].offset;
    EXPECT_EQ(got, expected_aux(load_addr + v.phoff, 0, v.entry, v.segs.size(), got));
    EXPECT_EQ(string_at(b.exec), model.filename);
  }
}

// A position-independent program goes two thirds up the user range plus
// the map base's random offset; everything carries the same bias.  The
// stack top moves down by whole pages and, with randomize_va_space 2, the
// break moves up.
TEST_F(ElfPrograms, PositionIndependentExecutable) {
  const std::string bytes = fixture_bytes("static_pie");
  const readelf_view v = readelf("static_pie");
  ASSERT_EQ(v.type, "DYN");
  randomize_va_space = 2;
  vm_fault_placeholders.get_random_long = [] { return 0x12345UL; };
  ASSERT_EQ(load(bytes), 0);

  const auto loads = v.loads();
  const unsigned long rnd = (0x12345UL & 0xfff) << 12;
  const unsigned long bias = pagestart(ELF_ET_DYN_BASE - loads[0].vaddr + rnd);
  EXPECT_EQ(bias, 0x55555000UL + 0x345000UL);
  expect_segments(v, bias, bytes);
  EXPECT_TRUE(current->flags & PF_RANDOMIZE);
  EXPECT_EQ(task_pt_regs(current)->c0_epc, bias + v.entry);
  mm_struct *mm = current->mm;
  EXPECT_EQ(mm->start_code, bias + loads[0].vaddr);
  EXPECT_EQ(mm->start_data, bias + loads[1].vaddr);
  EXPECT_EQ(mm->end_data, bias + loads[1].vaddr + loads[1].filesz);
  // The break: the bss end moved up by the (fixed) random pages.
  EXPECT_EQ(mm->start_brk, pagealign(bias + loads[1].vaddr + loads[1].memsz) + (0x345UL << 12));
  EXPECT_EQ(mm->brk, mm->start_brk);
  EXPECT_TRUE(current->brk_randomized);
  // The stack top: whole pages below the fixed top, at most 0x7ff of them.
  EXPECT_EQ(model.stack_top % PG, 0u);
  EXPECT_LE(model.stack_top, ELF_STACK_TOP);
  EXPECT_GE(model.stack_top, ELF_STACK_TOP - (STACK_RND_MASK << 12));

  const auto got = expect_stack();
  EXPECT_EQ(got, expected_aux(bias + loads[0].vaddr - loads[0].offset + v.phoff, 0, bias + v.entry,
                              v.segs.size(), got));
}

// A program naming an interpreter: the interpreter is mapped where the
// mapping code puts it, its bss zeroed, and it gets control.
TEST_F(ElfPrograms, ProgramWithInterpreter) {
  const std::string bytes = fixture_bytes("dyn_exec"), interp = fixture_bytes("interp.so");
  const readelf_view v = readelf("dyn_exec"), iv = readelf("interp.so");
  ASSERT_EQ(v.interp, "/lib/ld-varnu.so.1");
  model.files[v.interp] = interp;
  ASSERT_EQ(load(bytes), 0);
  EXPECT_EQ(model.uses_interp, 1);
  EXPECT_EQ(model.would_dump_calls, 1);
  expect_segments(v, 0, bytes);

  // AT_BASE says where the interpreter went; its segments are there.
  const auto got = expect_stack();
  u32 base = 0;
  for (auto &[t, val] : got)
    if (t == AT_BASE) base = val;
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % PG, 0u);
  expect_segments(iv, base, interp);
  EXPECT_EQ(task_pt_regs(current)->c0_epc, base + iv.entry);
  const auto loads = v.loads();
  EXPECT_EQ(got, expected_aux(loads[0].vaddr - loads[0].offset + v.phoff, base, v.entry, v.segs.size(), got));
  // The interpreter file was given back: writers allowed again.
  EXPECT_EQ(atomic_read(&nodes.at(v.interp).ino->i_writecount), -2)
      << "only the interpreter's two deny-write mappings still hold it";
}

// --- Headers the loader refuses, and where ----------------------------------------

// Little-endian field patches of a copy of a file.
void put16(std::string &s, size_t off, u16 v) {
  s[off] = static_cast<char>(v);
  s[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string &s, size_t off, u32 v) {
  for (int i = 0; i < 4; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}
u32 get32(const std::string &s, size_t off) {
  u32 v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<u8>(s[off + i]);
  return v;
}
constexpr size_t E_TYPE = 16, E_MACHINE = 18, E_PHOFF = 28, E_FLAGS = 36, E_PHENTSIZE = 42, E_PHNUM = 44;
constexpr size_t P_TYPE = 0, P_OFFSET = 4, P_VADDR = 8, P_FILESZ = 16, P_MEMSZ = 20, P_FLAGS = 24;

// The program-header table moved to the file's end and grown to n entries
// (the extra ones PT_NULL).
std::string with_phnum(std::string s, unsigned n) {
  const u32 phoff = get32(s, E_PHOFF);
  const unsigned old = static_cast<u8>(s[E_PHNUM]);
  std::string table = s.substr(phoff, old * 32);
  table.resize(n * 32, '\0');
  s.resize((s.size() + 3) & ~size_t{3}, '\0');
  put32(s, E_PHOFF, static_cast<u32>(s.size()));
  put16(s, E_PHNUM, static_cast<u16>(n));
  return s + table;
}
// Program header i's field.
size_t ph(const std::string &s, unsigned i, size_t field) { return get32(s, E_PHOFF) + 32 * i + field; }
// Header i becomes a PT_INTERP naming `name` (with its NUL unless cut).
std::string with_interp(std::string s, unsigned i, const std::string &name, u32 size) {
  const u32 off = static_cast<u32>(s.size());
  s += name;
  s.push_back('\0');
  put32(s, ph(s, i, P_TYPE), PT_INTERP);
  put32(s, ph(s, i, P_OFFSET), off);
  put32(s, ph(s, i, P_FILESZ), size);
  return s;
}

TEST_F(ElfPrograms, RefusedHeaders) {
  const std::string good = fixture_bytes("static_exec");
  const std::string interp = fixture_bytes("interp.so");
  // static_exec: 0 ABIFLAGS, 1 REGINFO, 2 LOAD text, 3 LOAD data, 4 GNU_STACK.
  std::string wrong_machine_interp = interp;
  put16(wrong_machine_interp, E_MACHINE, 3);
  struct refusal {
    const char *what;
    std::function<std::string()> make;
    int error;
    bool past_no_return;  // the error comes after the point of no return
  };
  const std::string long_name = "/" + std::string(4094, 'i');  // 4095 bytes + NUL = 4096
  const refusal cases[] = {
      {"bad magic", [&] { auto s = good; s[1] = 'X'; return s; }, -ENOEXEC, false},
      {"relocatable type", [&] { auto s = good; put16(s, E_TYPE, 1); return s; }, -ENOEXEC, false},
      {"64-bit class", [&] { auto s = good; s[EI_CLASS] = ELFCLASS64; return s; }, -ENOEXEC, false},
      {"n32 flag", [&] { auto s = good; put32(s, E_FLAGS, get32(s, E_FLAGS) | 0x20); return s; }, -ENOEXEC, false},
      {"64-bit FP registers",
       [&] { auto s = good; put32(s, E_FLAGS, get32(s, E_FLAGS) | 0x200); return s; }, -ENOEXEC, false},
      {"o64 ABI", [&] { auto s = good; put32(s, E_FLAGS, (get32(s, E_FLAGS) & ~0xf000u) | 0x2000); return s; },
       -ENOEXEC, false},
      {"EABI32", [&] { auto s = good; put32(s, E_FLAGS, (get32(s, E_FLAGS) & ~0xf000u) | 0x3000); return s; },
       -ENOEXEC, false},
      {"machine i386", [&] { auto s = good; put16(s, E_MACHINE, 3); return s; }, -ENOEXEC, false},
      {"entry size 56", [&] { auto s = good; put16(s, E_PHENTSIZE, 56); return s; }, -ENOEXEC, false},
      {"no program headers", [&] { auto s = good; put16(s, E_PHNUM, 0); return s; }, -ENOEXEC, false},
      {"129 program headers", [&] { return with_phnum(good, 129); }, -ENOEXEC, false},
      {"table beyond the file", [&] { auto s = good; put32(s, E_PHOFF, 0x100000); return s; }, -ENOEXEC, false},
      {"interpreter name of 1 byte", [&] { return with_interp(good, 1, "", 1); }, -ENOEXEC, false},
      {"interpreter name of 4097 bytes", [&] { return with_interp(good, 1, long_name + "x", 4097); }, -ENOEXEC,
       false},
      {"interpreter name of 4096 bytes is read (and not found)",
       [&] { return with_interp(good, 1, long_name, 4096); }, -ENOENT, false},
      {"interpreter name without NUL", [&] { return with_interp(good, 1, "/lib/ld-varnu.so.1", 18); }, -ENOEXEC,
       false},
      {"interpreter name beyond the file",
       [&] { auto s = with_interp(good, 1, "/lib/x", 7); put32(s, ph(s, 1, P_OFFSET), 0x100000); return s; }, -EIO,
       false},
      {"interpreter missing", [&] { return with_interp(good, 1, "/lib/missing", 13); }, -ENOENT, false},
      {"interpreter is text", [&] { return with_interp(good, 1, "/lib/text", 10); }, -ELIBBAD, false},
      {"interpreter shorter than a header", [&] { return with_interp(good, 1, "/lib/short", 11); }, -EIO, false},
      {"interpreter for i386", [&] { return with_interp(good, 1, "/lib/i386", 10); }, -ELIBBAD, false},
      // The Part's checks after the point of no return.
      {"file size above memory size",
       [&] { auto s = good; put32(s, ph(s, 3, P_FILESZ), get32(s, ph(s, 3, P_MEMSZ)) + 1); return s; }, -EINVAL,
       true},
      {"segment reaching past the user limit",
       [&] { auto s = good; put32(s, ph(s, 3, P_MEMSZ), 0x7ff00000); return s; }, -EINVAL, true},
      {"position-independent without loadable segments",
       [&] {
         auto s = good;
         put16(s, E_TYPE, ET_DYN);
         put32(s, ph(s, 2, P_TYPE), PT_NULL);
         put32(s, ph(s, 3, P_TYPE), PT_NULL);
         return s;
       },
       -EINVAL, true},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    model = {};
    model.files["/lib/text"] = "#!/bin/sh\necho this is no ELF interpreter, but it is long enough to be read\n";
    model.files["/lib/short"] = "\177ELF";
    model.files["/lib/i386"] = wrong_machine_interp;
    EXPECT_EQ(load(c.make()), c.error);
    EXPECT_EQ(model.flushed, c.past_no_return);
  }
  // 128 entries are read (and the program loads).
  model = {};
  EXPECT_EQ(load(with_phnum(good, 128)), 0);
}

// The last PT_GNU_STACK decides whether the stack is executable.
TEST_F(ElfPrograms, LastStackHeaderWins) {
  const std::string good = fixture_bytes("static_exec");
  struct {
    u32 first_flags, last_flags;
    int exstack;
  } cases[] = {{PF_R | PF_W | PF_X, PF_R | PF_W, EXSTACK_DISABLE_X}, {PF_R | PF_W, PF_R | PF_W | PF_X, EXSTACK_ENABLE_X}};
  for (auto &c : cases) {
    std::string s = good;
    put32(s, ph(s, 1, P_TYPE), PT_GNU_STACK);  // REGINFO becomes the first one
    put32(s, ph(s, 1, P_FLAGS), c.first_flags);
    put32(s, ph(s, 4, P_FLAGS), c.last_flags);
    model = {};
    ASSERT_EQ(load(s), 0);
    EXPECT_EQ(model.exstack, c.exstack);
  }
}

// Who randomises what: the stack top and the flag follow randomize_va_space
// and the personality; the break only at randomize_va_space 2.
TEST_F(ElfPrograms, RandomisationRules) {
  const std::string bytes = fixture_bytes("static_exec");
  vm_fault_placeholders.get_random_long = [] { return 0x7ffUL; };
  struct {
    int randomize_va_space;
    unsigned personality;
    bool randomized, brk;
  } cases[] = {
      {0, 0, false, false},
      {1, 0, true, false},
      {2, 0, true, true},
      {2, ADDR_NO_RANDOMIZE, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.randomize_va_space << " " << c.personality);
    randomize_va_space = c.randomize_va_space;
    fs->task.personality = c.personality;
    fs->task.brk_randomized = 0;
    model = {};
    ASSERT_EQ(load(bytes), 0);
    EXPECT_EQ((current->flags & PF_RANDOMIZE) != 0, c.randomized);
    if (!c.randomized) EXPECT_EQ(model.stack_top, ELF_STACK_TOP);
    EXPECT_EQ(current->brk_randomized != 0, c.brk);
    const unsigned long bss_end = pagealign(readelf("static_exec").loads()[1].vaddr +
                                            readelf("static_exec").loads()[1].memsz);
    EXPECT_EQ(current->mm->start_brk, c.brk ? bss_end + (0x7ffUL << 12) : bss_end);
  }
  fs->task.personality = 0;
}

// uselib: exactly one loadable segment, mapped fixed with its bss.
TEST_F(ElfPrograms, Libraries) {
  fs->task.mm = fs->task.mm_in_use = mm_alloc();
  ASSERT_NE(fs->task.mm, nullptr);
  for (vm_area_struct *&v : fs->task.vmacache) v = nullptr;
  arch_pick_mmap_layout(fs->task.mm);
  const readelf_view one = readelf("uselib1");
  const std::string lib = fixture_bytes("uselib1");
  file *f = open_file("/lib/one", lib);
  files_open.push_back(f);
  ASSERT_EQ(load_elf_library(f), 0);
  const auto s = one.loads().at(0);
  const area *a = area_at(s.vaddr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_WRITE | VM_EXEC);
  EXPECT_EQ(word(s.vaddr + s.memsz - 4), 0u);
  std::string tail(pagealign(s.vaddr + s.filesz) - (s.vaddr + s.filesz), '\1');
  ASSERT_EQ(copy_from_user(tail.data(), reinterpret_cast<const void __user *>(s.vaddr + s.filesz), tail.size()), 0u);
  EXPECT_EQ(tail, std::string(tail.size(), '\0'));

  for (const char *name : {"uselib2", "static_exec", "static_pie"}) {
    SCOPED_TRACE(name);
    file *g = open_file(std::string("/lib/") + name, fixture_bytes(name));
    files_open.push_back(g);
    EXPECT_EQ(load_elf_library(g), -ENOEXEC);
  }
}

}  // namespace

#endif
