// maps, smaps, pagemap and clear_refs on the host: the maps lines of file,
// anonymous, heap, stack and vdso areas, reads that resume after a short
// buffer, the page statistics of smaps, pagemap entries of present,
// absent and swapped pages with and without the administrator's
// capability, and the clear_refs requests.
#include "fs/proc/pid_fixture.h"

#include <cstdio>

#include <varnu/capability.h>
#include <varnu/cred_placeholders.h>
#include <mips/pte_ops.h>

namespace {

constexpr unsigned long RX = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

// A file whose path has a newline in it.
char *odd_dname(dentry *, char *buf, int buflen) {
  static const char name[] = "/lib/a\nb.so";
  char *end = buf + buflen - sizeof name;
  std::memcpy(end, name, sizeof name);
  return end;
}
const dentry_operations odd_dops = {.d_dname = odd_dname};

const char *vdso_name(vm_area_struct *) { return "[vdso]"; }
const vm_operations_struct vdso_ops = {.name = vdso_name};

class ProcMaps : public ProcPidFiles {
 protected:
  super_block fsb{};
  inode fino{};
  dentry fden{};
  file lib{};
  test_mm tm;
  task_struct *t = nullptr;

  // Process 70: code and data of a file, a heap, a shared anonymous area,
  // the stack (growing down) and the vdso.
  void SetUp() override {
    t = leader(70);
    fsb.s_dev = (8u << 20) | 1;
    fino.i_sb = &fsb;
    fino.i_ino = 1234;
    fden.d_op = &odd_dops;
    fden.d_parent = p.root;
    fden.d_inode = &fino;
    lib.f_path = {p.env.mount.vfs(), &fden};
    lib.f_inode = &fino;
    tm.area(0x400000, 0x402000, RX, &lib, 0);
    tm.area(0x410000, 0x411000, RW, &lib, 0x10);
    tm.area(0x420000, 0x423000, RW);
    tm.area(0x10000000, 0x10002000, RW | VM_SHARED | VM_MAYSHARE);
    tm.area(0x7ff00000, 0x7ff10000, RW | VM_GROWSDOWN);
    tm.area(0x7ffe0000, 0x7ffe1000, RX)->vm_ops = &vdso_ops;
    tm.mm.start_brk = 0x420000;
    tm.mm.brk = 0x423000;
    tm.mm.start_stack = 0x7ff0fff0;
    t->mm = &tm.mm;
  }

  static std::string line(const char *head, const char *name = nullptr) {
    if (!name) return std::string(head) + "\n";
    char buf[128];
    snprintf(buf, sizeof buf, "%-48s %s\n", head, name);
    return buf;
  }

  void map(unsigned long addr, const test_page &pg, unsigned long bits) {
    *tm.entry(addr) = __pte((pg.pfn() << PTE_PFN_SHIFT) | PTE_PRESENT | bits);
  }

  // pagemap entries read at `pos` for `count` bytes, or the error.
  std::vector<u64> pagemap(loff_t pos, size_t count, ssize_t *result = nullptr) {
    dentry *e = entry("70", "pagemap");
    proc_env::open_file of;
    p.open(of, e);
    EXPECT_EQ(of.open_result, 0);
    std::vector<u64> out;
    of.f.f_pos = pos;
    {
      host::user_thread_scope s(p.us);
      ssize_t r = of.f.f_op->read(&of.f, reinterpret_cast<char *>(UBUF), count, &of.f.f_pos);
      if (result) *result = r;
      if (r > 0) {
        out.resize(static_cast<size_t>(r) / 8);
        p.us.peek(UBUF, out.data(), static_cast<size_t>(r));
        EXPECT_EQ(of.f.f_pos, pos + r);
      }
    }
    p.close(of);
    dput(e);
    return out;
  }
};

TEST_F(ProcMaps, MapsNamesFileHeapStackAndVdsoAreas) {
  int open_result;
  EXPECT_EQ(read("70", "maps", &open_result), "open error -13") << "read access is needed";
  allow_read();
  std::string want = line("00400000-00402000 r-xp 00000000 08:01 1234", "/lib/a\\012b.so") +
                     line("00410000-00411000 rw-p 00010000 08:01 1234", "/lib/a\\012b.so") +
                     line("00420000-00423000 rw-p 00000000 00:00 0", "[heap]") +
                     line("10000000-10002000 rw-s 00000000 00:00 0 ") +
                     // The stack's lowest page is its guard page: not shown.
                     line("7ff01000-7ff10000 rw-p 00000000 00:00 0", "[stack]") +
                     line("7ffe0000-7ffe1000 r-xp 00000000 00:00 0", "[vdso]");
  EXPECT_EQ(read("70", "maps"), want);

  // Short reads resume after the last line that fit, even when areas go
  // meanwhile.
  dentry *e = entry("70", "maps");
  proc_env::open_file of;
  p.open(of, e);
  std::string got;
  for (int i = 0; i < 100; i++) {
    std::string part = p.read(&of.f, 70);
    if (part.empty()) break;
    got += part;
  }
  p.close(of);
  EXPECT_EQ(got, want);
  dput(e);

  // A grows-down area right above another grows-down area shows its start.
  tm.area(0x7fe00000, 0x7ff00000, RW | VM_GROWSDOWN);
  std::string text = read("70", "maps");
  EXPECT_NE(text.find("7fe01000-7ff00000 rw-p"), std::string::npos);
  EXPECT_NE(text.find("7ff00000-7ff10000 rw-p"), std::string::npos);

  // A kernel thread has no areas.
  t->mm = nullptr;
  EXPECT_EQ(read("70", "maps"), "");
  EXPECT_EQ(read("70", "smaps"), "");
}

TEST_F(ProcMaps, SmapsCountsResidentSharedPrivateAndSwappedPages) {
  allow_read();
  test_page shared(2, 2, true), priv(1, 1, true);
  map(0x420000, shared, PTE_ACCESSED | PTE_VALID | PTE_MODIFIED);
  // A swap entry: type 3, offset 5.
  *tm.entry(0x421000) = __pte(((5u << 5) | 3u) << 8);
  map(0x422000, priv, 0);
  tm.areas[2].vm_flags |= VM_LOCKED;
  std::string text = read("70", "smaps");
  size_t at = text.find("00420000-00423000");
  ASSERT_NE(at, std::string::npos);
  auto l = lines(text.substr(at));
  const std::vector<std::string> want = {
      "Size:                 12 kB",
      "Rss:                   8 kB",
      "Pss:                   6 kB",  // half of the page two map, all of the private one
      "Shared_Clean:          0 kB",
      "Shared_Dirty:          4 kB",
      "Private_Clean:         4 kB",
      "Private_Dirty:         0 kB",
      "Referenced:            4 kB",
      "Anonymous:             8 kB",
      "AnonHugePages:         0 kB",
      "ShmemPmdMapped:        0 kB",
      "Shared_Hugetlb:        0 kB",
      "Private_Hugetlb:       0 kB",
      "Swap:                  4 kB",
      "SwapPss:               4 kB",
      "KernelPageSize:        4 kB",
      "MMUPageSize:           4 kB",
      "Locked:                6 kB",
      "VmFlags: rd wr mr mw me lo ",
  };
  ASSERT_GE(l.size(), want.size() + 1);
  EXPECT_EQ(l[0], line("00420000-00423000 rw-p 00000000 00:00 0", "[heap]").substr(0, l[0].size()));
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(l[i + 1], want[i]);
  // Every area has its record: 6 maps lines, 20 lines each.
  EXPECT_EQ(lines(text).size(), 6u * 20u);
  EXPECT_NE(text.find("VmFlags: rd wr sh mr mw me ms \n"), std::string::npos) << "the shared area";
}

TEST_F(ProcMaps, PagemapEntriesOfPresentAbsentAndSwappedPages) {
  allow_read();
  test_page file_page(3, 1, false), anon_shared(2, 2, true);
  map(0x400000, file_page, PTE_ACCESSED | PTE_VALID);
  map(0x420000, anon_shared, PTE_ACCESSED | PTE_VALID);
  *tm.entry(0x421000) = __pte(((5u << 5) | 3u) << 8);
  constexpr u64 PRESENT = 1ull << 63, SWAP = 1ull << 62, FILE = 1ull << 61, EXCL = 1ull << 56;

  // Without the administrator's capability: no frame numbers.  The read
  // crosses from one page table's span into the next.
  auto got = pagemap(0x3ff * 8, 3 * 8);
  EXPECT_EQ(got, (std::vector<u64>{0, PRESENT | FILE | EXCL, 0}));
  got = pagemap(0x420 * 8, 3 * 8);
  EXPECT_EQ(got, (std::vector<u64>{PRESENT, SWAP | 0xa3, 0}));

  cred_placeholders.file_cred = [](const file *) { return static_cast<const cred *>(&init_cred); };
  got = pagemap(0x400 * 8, 8);
  EXPECT_EQ(got, (std::vector<u64>{PRESENT | FILE | EXCL | file_page.pfn()}));
  cred_placeholders.file_cred = nullptr;

  ssize_t r;
  pagemap(12, 8, &r);
  EXPECT_EQ(r, -EINVAL);
  pagemap(0, 12, &r);
  EXPECT_EQ(r, -EINVAL);
  pagemap(0, 0, &r);
  EXPECT_EQ(r, 0);
  pagemap((0x80000000ull >> 12) * 8 + 8, 8, &r);
  EXPECT_EQ(r, 0) << "beyond the user address space";
  // A long read: 1025 entries over two page tables' spans.
  got = pagemap(0x3ff * 8, 1025 * 8);
  ASSERT_EQ(got.size(), 1025u);
  EXPECT_EQ(got[1], PRESENT | FILE | EXCL);
  EXPECT_EQ(got[0x21], PRESENT);
  EXPECT_EQ(got[0x22], SWAP | 0xa3);
}

TEST_F(ProcMaps, ClearRefsResetsReferencedStateOrThePeak) {
  test_page file_page(1, 1, false), anon_page(1, 1, true);
  map(0x400000, file_page, PTE_ACCESSED | PTE_VALID);
  map(0x420000, anon_page, PTE_ACCESSED | PTE_VALID);
  SetPageReferenced(file_page.pg);
  SetPageReferenced(anon_page.pg);
  pte_t *fpte = tm.entry(0x400000), *apte = tm.entry(0x420000);
  auto young = [](pte_t *e) { return (pte_val(*e) & (PTE_ACCESSED | PTE_VALID)) != 0; };
  dentry *cr = entry("70", "clear_refs");
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(d_inode(cr)->i_mode, S_IFREG | 0200);

  struct {
    const char *text;
    ssize_t result;
  } bad[] = {{"6", -EINVAL}, {"0", -EINVAL}, {"x", -EINVAL}, {"-1", -EINVAL}, {"99999999999", -ERANGE}};
  for (auto &b : bad) EXPECT_EQ(write_file(cr, b.text), b.result) << b.text;

  EXPECT_EQ(write_file(cr, "4\n"), 2) << "accepted, nothing to clear";
  EXPECT_TRUE(young(fpte) && young(apte));
  EXPECT_EQ(write_file(cr, "3"), 1) << "file-mapped pages only";
  EXPECT_FALSE(young(fpte));
  EXPECT_FALSE(PageReferenced(file_page.pg));
  EXPECT_TRUE(young(apte));
  EXPECT_TRUE(PageReferenced(anon_page.pg));
  EXPECT_TRUE(pte_present(*fpte)) << "still mapped";
  EXPECT_EQ(write_file(cr, " 2 "), 3) << "anonymous pages only";
  EXPECT_FALSE(young(apte));
  EXPECT_FALSE(PageReferenced(anon_page.pg));
  map(0x400000, file_page, PTE_ACCESSED | PTE_VALID);
  map(0x420000, anon_page, PTE_ACCESSED | PTE_VALID);
  EXPECT_EQ(write_file(cr, "1"), 1);
  EXPECT_FALSE(young(fpte) || young(apte));

  // 5: the peak resident size becomes the current one.
  allow_read();
  tm.mm.hiwater_rss = 50;
  atomic_set(&tm.mm.rss_stat[MM_ANONPAGES], 3);
  EXPECT_EQ(write_file(cr, "5"), 1);
  EXPECT_EQ(tm.mm.hiwater_rss, 3u);
  std::string status = read("70", "status");
  EXPECT_NE(status.find("VmHWM:\t      12 kB\nVmRSS:\t      12 kB\n"), std::string::npos) << status;
  dput(cr);
}

}  // namespace
