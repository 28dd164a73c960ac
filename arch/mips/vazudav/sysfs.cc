// The platform's attribute files: one platform device "vazudav"
// (/sys/devices/platform/vazudav) whose files show the emulation counters,
// the chip, the processor and the platform settings and take the
// platform's knobs (the CPU clock divider, the standby settings), plus one
// file per reserved media-memory region.
#include <mips/bmem.h>
#include <mips/cacheflush.h>
#include <mips/cpu-probe.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/time.h>
#include <mips/unaligned.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/sscanf.h>

namespace varnu {

platform_device *vazudav_pdev;

namespace {

constexpr size_t PAGE_BUF = 4096;  // every show formats into one page

// The chip family register: the chip id in its upper bits, the revision
// in its low byte.
u32 chip_family() { return ioread32(zzr_chip_reg(0x404000)); }

ssize_t show_chip_id(device *, device_attribute *, char *buf) {
  u32 v = chip_family();
  return snprintf(buf, PAGE_BUF, "%04x\n", v >= 0x10000000 ? v >> 16 : v >> 8);
}

ssize_t show_chip_rev(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%02X\n", (chip_family() & 0xff) + 0xa0);
}

ssize_t show_ocap_partition(device *, device_attribute *, char *buf) {
  zzr_ocap_info info;
  zzr_get_ocap_info(&info);
  return snprintf(buf, PAGE_BUF, "0x%08lx 0x%08lx\n", info.start, info.len);
}

ssize_t show_cfe_boardname(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%s\n", zzr_cfe_boardname);
}

ssize_t show_cache_max_writeback(device *, device_attribute *, char *buf) {
  zzr_cache_info info;
  zzr_get_cache_info(&info);
  return snprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(info.max_writeback));
}

ssize_t show_cache_max_writethrough(device *, device_attribute *, char *buf) {
  zzr_cache_info info;
  zzr_get_cache_info(&info);
  return snprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(info.max_writethrough));
}

ssize_t show_cache_prefetch_enabled(device *, device_attribute *, char *buf) {
  zzr_cache_info info;
  zzr_get_cache_info(&info);
  return snprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(info.prefetch_enabled));
}

ssize_t show_cpu_name(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%s\n", __cpu_name[0] ? __cpu_name[0] : "");
}

ssize_t show_cp0_config_regs(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "0x%08x 0x%08x 0x%08x\n", static_cast<u32>(read_c0_config()),
                  static_cast<u32>(read_c0_config1()), static_cast<u32>(read_c0_config7()));
}

// The divider applies to the clock as currently set (the measured one
// until the divider was first used).
ssize_t show_cpu_khz(device *, device_attribute *, char *buf) {
  unsigned long khz = zzr_adj_cpu_khz ? zzr_adj_cpu_khz : zzr_cpu_khz;
  return snprintf(buf, PAGE_BUF, "%ld\n", static_cast<long>(khz / static_cast<unsigned long>(cpu_div)));
}

ssize_t show_cp0_zzr_regs(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
                  static_cast<u32>(read_c0_bmips22(0)), static_cast<u32>(read_c0_bmips22(1)),
                  static_cast<u32>(read_c0_bmips22(2)), static_cast<u32>(read_c0_bmips22(3)),
                  static_cast<u32>(read_c0_bmips22(4)), static_cast<u32>(read_c0_bmips22(5)),
                  static_cast<u32>(read_c0_bmips22(6)), static_cast<u32>(read_c0_bmips22(7)));
}

// The processor's core register block, at the base register 22 select 6
// names, through the cached kernel window.
ssize_t show_bmips4380_core_regs(device *, device_attribute *, char *buf) {
  static constexpr u32 offsets[] = {0x0,     0x4,     0x8,     0xc,     0x1c,    0x20,    0x20000, 0x20004,
                                    0x20008, 0x20010, 0x20014, 0x20018, 0x2001c, 0x30000, 0x38000};
  unsigned long base = (read_c0_bmips22(6) & 0x7ffc0000UL) | 0x80000000UL;
  ssize_t len = 0;
  for (u32 off : offsets) {
    const void __iomem *reg = reinterpret_cast<const void __iomem *>(base + off);
    len += snprintf(buf + len, PAGE_BUF - static_cast<size_t>(len), "0x%08lx ",
                    static_cast<unsigned long>(ioread32(reg)));
  }
  buf[len - 1] = '\n';
  return len;
}

ssize_t show_cpu_div(device *, device_attribute *, char *buf) { return zzr_pm_show_cpu_div(buf); }
ssize_t store_cpu_div(device *, device_attribute *, const char *buf, size_t count) {
  return zzr_pm_store_cpu_div(buf, count);
}

ssize_t show_standby_flags(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "0x%lx\n", zzr_pm_standby_flags);
}
ssize_t store_standby_flags(device *, device_attribute *, const char *buf, size_t count) {
  unsigned long v;
  if (sscanf(buf, "%lx", &v) != 1) return -EINVAL;
  zzr_pm_standby_flags = v;
  return static_cast<ssize_t>(count);
}

ssize_t show_standby_timeout(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%lu\n", zzr_pm_standby_timeout);
}
ssize_t store_standby_timeout(device *, device_attribute *, const char *buf, size_t count) {
  unsigned long v;
  if (sscanf(buf, "%lu", &v) != 1) return -EINVAL;
  zzr_pm_standby_timeout = v;
  return static_cast<ssize_t>(count);
}

ssize_t show_halt_mode(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%d\n", zzr_pm_halt_mode);
}
ssize_t store_halt_mode(device *, device_attribute *, const char *buf, size_t count) {
  int v;
  if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
  zzr_pm_halt_mode = v ? 1 : 0;
  return static_cast<ssize_t>(count);
}

// The emulation's counters: misaligned floating-point accesses emulated
// and RDHWR instructions simulated.
ssize_t show_unaligned_fp_count(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%d\n", atomic_read(&zzr_unaligned_fp_count));
}

ssize_t show_rdhwr_count(device *, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_BUF, "%d\n", atomic_read(&zzr_rdhwr_count));
}

// PLACEHOLDER: "sata_power", "ddr_timeout" and "time_at_wakeup" (the clock
// framework, the DDR power-down timeout and the wake-up capture of the
// platform power management) join this list, in their places, when their
// owners exist.
const device_attribute vazudav_attr_list[] = {
    {{"unaligned_fp_count", 0444}, show_unaligned_fp_count, nullptr},
    {{"rdhwr_count", 0444}, show_rdhwr_count, nullptr},
    {{"chip_id", 0444}, show_chip_id, nullptr},
    {{"chip_rev", 0444}, show_chip_rev, nullptr},
    {{"ocap_partition", 0444}, show_ocap_partition, nullptr},
    {{"cfe_boardname", 0444}, show_cfe_boardname, nullptr},
    {{"cache_max_writeback", 0444}, show_cache_max_writeback, nullptr},
    {{"cache_max_writethrough", 0444}, show_cache_max_writethrough, nullptr},
    {{"cache_prefetch_enabled", 0444}, show_cache_prefetch_enabled, nullptr},
    {{"cpu_name", 0444}, show_cpu_name, nullptr},
    {{"cp0_config_regs", 0444}, show_cp0_config_regs, nullptr},
    {{"cpu_khz", 0444}, show_cpu_khz, nullptr},
    {{"cp0_zzr_regs", 0444}, show_cp0_zzr_regs, nullptr},
    {{"bmips4380_core_regs", 0444}, show_bmips4380_core_regs, nullptr},
    {{"cpu_div", 0644}, show_cpu_div, store_cpu_div},
    {{"standby_flags", 0644}, show_standby_flags, store_standby_flags},
    {{"standby_timeout", 0644}, show_standby_timeout, store_standby_timeout},
    {{"halt_mode", 0644}, show_halt_mode, store_halt_mode},
};

// A region's file: the number comes from the file's name.
ssize_t show_bmem(device *, device_attribute *attr, char *buf) {
  int idx = 0;
  for (const char *p = attr->attr.name; *p; p++) {
    if (isdigit(*p)) {
      while (isdigit(*p)) idx = idx * 10 + (*p++ - '0');
      break;
    }
  }
  unsigned long addr = 0, size = 0;
  if (bmem_region_info(idx, &addr, &size)) return -EINVAL;
  return snprintf(buf, PAGE_BUF, "0x%08lx 0x%08lx\n", addr, size);
}

// The regions' files, kept for the tests' clean-up.
device_attribute *bmem_attrs[MAX_BMEM_REGIONS];

}  // namespace

int zzr_pdev_init() {
  vazudav_pdev = platform_device_alloc("vazudav", -1);
  if (!vazudav_pdev) {
    printk(KERN_WARNING "%s: can't allocate device\n", "zzr_pdev_init");
    return -ENODEV;
  }
  // Files on a device that is not in sysfs could never be created.
  int err = platform_device_add(vazudav_pdev);
  if (err) {
    platform_device_put(vazudav_pdev);
    vazudav_pdev = nullptr;
    return err;
  }
  device *dev = &vazudav_pdev->dev;
  for (const device_attribute &attr : vazudav_attr_list) {
    if (device_create_file(dev, &attr)) WARN(1, "Can't create sysfs file\n");
  }
  unsigned long addr, size;
  for (int n = 0; n < static_cast<int>(MAX_BMEM_REGIONS) && !bmem_region_info(n, &addr, &size); n++) {
    auto *attr = static_cast<device_attribute *>(kzalloc(sizeof(device_attribute), GFP_KERNEL));
    char *name = static_cast<char *>(kmalloc(16, GFP_KERNEL));
    if (!attr || !name) {
      kfree(attr);
      kfree(name);
      break;
    }
    snprintf(name, 16, "bmem.%d", n);
    attr->attr.name = name;
    attr->attr.mode = 0444;
    attr->show = show_bmem;
    bmem_attrs[n] = attr;
    if (device_create_file(dev, attr)) WARN(1, "Can't create sysfs file\n");
  }
  return 0;
}
arch_initcall(zzr_pdev_init);

void zzr_pdev_reset_for_test() {
  if (!vazudav_pdev) return;
  for (device_attribute *&attr : bmem_attrs) {
    if (!attr) continue;
    device_remove_file(&vazudav_pdev->dev, attr);
    kfree(attr->attr.name);
    kfree(attr);
    attr = nullptr;
  }
  platform_device_unregister(vazudav_pdev);
  vazudav_pdev = nullptr;
}

}  // namespace varnu
