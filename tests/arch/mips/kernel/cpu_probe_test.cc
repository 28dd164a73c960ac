// Processor identification on the host port's CP0 fakes: which PRId and
// Config values are accepted and what the record says about them, the
// refusals (type check, ISA panic, missing M bit), the NaN policy, the
// boot options, the FPU probe with a fake FPU, and the BMIPS core set-up.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/platform_fakes.h"
#include "host/standins.h"

#include <mips/cpu-probe.h>
#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

// The board simulator's processor: PRId 0x0002A044, Config0 M | MT=TLB |
// release 1 | K0=3, Config1 32 TLB entries, caches, no FPU, Config2 M,
// Config3 nothing.
constexpr u32 PRID = 0x0002a044;
constexpr u32 CONFIG0 = 0x80000083;
constexpr u32 CONFIG1 = 0xbeab3580;
constexpr u32 CONFIG2 = 0x80000000;
// Config3 has no M bit, so the chain ends there and Config4 is not read.
constexpr u32 CONFIG3 = 0x00000000;

// cpu_probe writes globals (cpu_data, the names, elf_hwcap, the NaN flags). SetUp clears them and
// reloads the CP0 values, and the table loops call it again for every case.
class CpuProbe : public testing::Test {
 protected:
  void SetUp() override {
    memset(cpu_data, 0, sizeof(cpu_data));
    for (auto &n : __cpu_name) n = nullptr;
    __elf_platform = nullptr;
    elf_hwcap = 0;
    ieee754 = IEEE754_STRICT;
    mips_use_nan_legacy = mips_use_nan_2008 = false;
    mips_nofpu_msk31 = 0;
    mips_fpu_disabled = mips_dsp_disabled = mips_htw_disabled = mips_ftlb_disabled = 0;
    mips_has_ftlb_configured = 0;
    cp0(15, 0, PRID);
    cp0(16, 0, CONFIG0);
    cp0(16, 1, CONFIG1);
    cp0(16, 2, CONFIG2);
    cp0(16, 3, CONFIG3);
  }
  static void cp0(unsigned reg, unsigned sel, u32 v) { host::cp0_set(0, reg, sel, v); }
  // A live reference, so it shows whatever the most recent probe wrote.
  const cpu_info &c0 = cpu_data[0];
};

TEST_F(CpuProbe, TheSimulatedBmips4380) {
  cpu_probe();
  EXPECT_EQ(c0.prid, PRID);
  EXPECT_EQ(c0.core_type, CPU_TYPE_BMIPS4380);
  EXPECT_STREQ(__cpu_name[0], "Zuzireru BMIPS4380");
  EXPECT_STREQ(__elf_platform, "bmips4380");
  EXPECT_EQ(c0.isa_bits, 0x11);
  EXPECT_EQ(c0.option_bits, CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_COUNTER | CPU_OPT_DIVEC | CPU_OPT_LLSC |
                                CPU_OPT_MCHECK | CPU_OPT_TLB | CPU_OPT_RIXI | CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008);
  // The raw low 24 bits, apart from TLB and RIXI, pin down every remaining option bit by value.
  EXPECT_EQ(c0.option_bits & 0xffffffu & ~(CPU_OPT_TLB | CPU_OPT_RIXI), 0x1228au);
  EXPECT_EQ(c0.ase_bits, 0u);
  EXPECT_EQ(c0.tlb_entries, 32);
  EXPECT_EQ(c0.vtlb_entries, 32);
  EXPECT_EQ(c0.ftlb_sets, 0);
  EXPECT_EQ(c0.scache_desc.flags & CACHE_NOT_PRESENT, CACHE_NOT_PRESENT);
  EXPECT_EQ(c0.fpu_ident, 0x830000u);
  EXPECT_EQ(c0.fcsr_init, 0u);
  EXPECT_EQ(c0.fcsr_fixed, 0u);
  EXPECT_EQ(c0.wc_attr, 0x400u);
  EXPECT_EQ(c0.shadow_sets, 1);
  EXPECT_EQ(c0.kscratch_bits, 0u);
  EXPECT_TRUE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);
  EXPECT_EQ(elf_hwcap, 0u);

  host::printk_clear();
  cpu_report();
  // Without an FPU there is only the revision line; with one there are two lines, as
  // FpuPresentWithBothNanEncodings shows.
  ASSERT_EQ(host::printk_log().size(), 1u);  // no "FPU revision" line
  EXPECT_EQ(host::printk_log()[0].text, "CPU0 revision is: 0002a044 (Zuzireru BMIPS4380)\n");
  EXPECT_EQ(host::printk_log()[0].level, 6);
}

// Both ends of the accepted revisions are tested: 0x2a040 and 0x2a06f pass, while 0x2a03f and
// 0x2a070 are refused. Changing only the upper PRId byte, as in 0x0001a044, is also refused.
// catch_bug returns a value exactly when the probe hit a BUG.
TEST_F(CpuProbe, AcceptedRevisionsAndRefusedProcessors) {
  struct {
    u32 prid;
    bool accepted;
  } cases[] = {
      {0x0002a040, true},  {0x0002a044, true},  {0x0002a060, true},  {0x0002a06f, true},
      {0x0002a030, false},  // BMIPS4350
      {0x0002a03f, false}, {0x0002a070, false}, {0x0002a000, false},
      {0x00025a00, false},  // BMIPS5000
      {0x00025b00, false},  // BMIPS5200
      {0x00024000, false},  // BMIPS32
      {0x00029000, false},  // BMIPS3300
      {0x00027700, false},  // an unknown Zuzireru implementation
      {0x0001a044, false},  // another company
      {0x0000a044, false},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << cs.prid);
    SetUp();
    cp0(15, 0, cs.prid);
    auto bug = host::catch_bug([] { cpu_probe(); });
    EXPECT_EQ(!bug.has_value(), cs.accepted);
    if (cs.accepted) {
      EXPECT_EQ(c0.core_type, CPU_TYPE_BMIPS4380);
      EXPECT_TRUE(c0.option_bits & CPU_OPT_RIXI);
    }
  }
}

// The type, name and platform are recorded before the refusal, so they can be checked after the
// caught BUG. The BMIPS5200 keeps the BMIPS5000 type and platform.
TEST_F(CpuProbe, NamesOfTheOtherZuzireruTypesBeforeTheRefusal) {
  struct {
    u32 prid;
    u32 type;
    const char *name, *platform;
    u64 extra;
  } cases[] = {
      {0x00024000, CPU_TYPE_BMIPS32, "Zuzireru BMIPS32", "bmips32", 0},
      {0x00028000, CPU_TYPE_BMIPS32, "Zuzireru BMIPS32", "bmips32", 0},
      {0x00020000, CPU_TYPE_BMIPS3300, "Zuzireru BMIPS3300", "bmips3300", 0},
      {0x00029101, CPU_TYPE_BMIPS3300, "Zuzireru BMIPS3300", "bmips3300", 0},
      {0x0002a030, CPU_TYPE_BMIPS4350, "Zuzireru BMIPS4350", "bmips4350", 0},
      {0x00025a00, CPU_TYPE_BMIPS5000, "Zuzireru BMIPS5000", "bmips5000", CPU_OPT_RIXI | CPU_OPT_ULRI},
      {0x00025b00, CPU_TYPE_BMIPS5000, "Zuzireru BMIPS5200", "bmips5000", CPU_OPT_RIXI | CPU_OPT_ULRI},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    SetUp();
    cp0(15, 0, cs.prid);
    EXPECT_TRUE(host::catch_bug([] { cpu_probe(); }));
    EXPECT_EQ(c0.core_type, cs.type);
    EXPECT_STREQ(__cpu_name[0], cs.name);
    EXPECT_STREQ(__elf_platform, cs.platform);
    EXPECT_EQ(c0.option_bits & (CPU_OPT_RIXI | CPU_OPT_ULRI), cs.extra);
  }
}

// AT is shifted into Config0 bits 14:13 and AR into bits 12:10. The panic message names AT even
// when AR is the bad field, so AT 0 with AR 3 reports "config0: 0.".
TEST_F(CpuProbe, IsaDecode) {
  struct {
    u32 at, ar;
    s32 isa;  // 0: panics
  } cases[] = {
      {0, 0, 0x11}, {0, 1, 0x31}, {0, 2, 0x100}, {2, 0, 0x5f}, {2, 1, 0xff},
      {2, 2, 0x300}, {1, 0, 0},   {3, 0, 0},     {0, 3, 0},    {2, 7, 0},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << "AT " << cs.at << " AR " << cs.ar);
    SetUp();
    cp0(16, 0, CONFIG0 | cs.at << 13 | cs.ar << 10);
    // A local record, so decode_configs leaves cpu_data alone.
    cpu_info c{};
    if (cs.isa) {
      decode_configs(&c);
      EXPECT_EQ(c.isa_bits, cs.isa);
    } else {
      auto msg = host::catch_panic([&] { decode_configs(&c); });
      ASSERT_TRUE(msg);
      EXPECT_EQ(*msg, KERN_ERR "Unsupported ISA type, c0.config0: " + std::to_string(cs.at) + ".");
    }
  }
}

TEST_F(CpuProbe, Config0WithoutTheMBitIsAFatalCheck) {
  cp0(16, 0, CONFIG0 & ~0x80000000u);
  EXPECT_TRUE(host::catch_bug([] { cpu_probe(); }));
}

TEST_F(CpuProbe, TheConfigChainStopsAtTheFirstMissingMBit) {
  // Config1 without M: Config2 (secondary cache) is not looked at.
  cp0(16, 1, CONFIG1 & ~0x80000000u);
  cp0(16, 2, 0x00000010);  // SL != 0
  cpu_probe();
  EXPECT_EQ(c0.scache_desc.flags & CACHE_NOT_PRESENT, CACHE_NOT_PRESENT);
  // SetUp puts back Config1's M bit, so Config2 is now read and its nonzero SL marks a secondary
  // cache present.
  SetUp();
  cp0(16, 2, 0x00000010);
  cpu_probe();
  EXPECT_EQ(c0.scache_desc.flags & CACHE_NOT_PRESENT, 0);
}

TEST_F(CpuProbe, Config3Config4AndConfig5Bits) {
  cp0(16, 3, 0x80000000u | 1u << 12 | 1u << 13 | 1u << 10 | 1u << 11 | 1u << 2 | 1u << 5 | 1u << 24);
  cp0(16, 4, 0x80000000u | 0x00050000u | 1u << 14 /* MMU size extension */ | 2);
  cp0(16, 5, 1u << 2 | 1u << 9 | 1u << 3 | 1u << 28);
  cpu_probe();
  EXPECT_EQ(c0.ase_bits, CPU_ASE_DSP | CPU_ASE_DSP2 | CPU_ASE_MT);
  EXPECT_TRUE(c0.option_bits & CPU_OPT_ULRI);
  EXPECT_TRUE(c0.option_bits & CPU_OPT_VINT);
  EXPECT_TRUE(c0.option_bits & CPU_OPT_HTW);
  // The 32 entries from Config1 plus 2 × 64 from Config4's low field with the size extension set
  // give 160.
  EXPECT_EQ(c0.tlb_entries, 32 + 2 * 64);
  EXPECT_EQ(c0.vtlb_entries, c0.tlb_entries);
  // 0x05 is taken from Config4 bits 23:16.
  EXPECT_EQ(c0.kscratch_bits, 0x05u);
  EXPECT_TRUE(c0.option_bits & CPU_OPT_MAAR);
  EXPECT_TRUE(c0.option_bits & CPU_OPT_EVA);
  EXPECT_EQ(host::cp0_get(0, 16, 5), 1u << 3 | 1u << 28);  // user FR and FRE control cleared

  // The boot options and the probe's filtering of them.
  EXPECT_EQ(dsp_disable(nullptr), 1);
  EXPECT_EQ(cpu_data[0].ase_bits, CPU_ASE_MT);
  cp0(6, 6, 0x80000001u);
  EXPECT_EQ(htw_disable(nullptr), 1);
  EXPECT_FALSE(c0.option_bits & CPU_OPT_HTW);
  // htw_disable cleared bit 31 of CP0 6/6, leaving 1.
  EXPECT_EQ(host::cp0_get(0, 6, 6), 1u);
  // The register is set again and the probe rerun: the remembered disables apply to the fresh
  // record and clear the bit again.
  cp0(6, 6, 0x80000001u);
  cpu_probe();
  EXPECT_EQ(c0.ase_bits & (CPU_ASE_DSP | CPU_ASE_DSP2), 0u);
  EXPECT_FALSE(c0.option_bits & CPU_OPT_HTW);
  EXPECT_EQ(host::cp0_get(0, 6, 6), 1u);
}

TEST_F(CpuProbe, ExtendedAsidHardwareWarnsOnce) {
  cp0(16, 3, 0x80000000u);
  cp0(16, 4, 1u << 28);
  cpu_probe();
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

// Only the exact lowercase words are accepted. "Legacy", the empty string and "2008x" return -1
// and leave the strict defaults. 0xc0000 is the pair of 2008 bits, and "2008" both sets them in
// fcsr_init and holds them fixed.
TEST_F(CpuProbe, NanPolicy) {
  struct {
    const char *word;
    int ret;
    u64 nan;
    u32 fcsr_init, fcsr_fixed;
    bool use_legacy, use_2008;
  } cases[] = {
      {"strict", 0, CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008, 0, 0, true, true},
      {"legacy", 0, CPU_OPT_NAN_LEGACY, 0, 0xc0000, true, false},
      {"2008", 0, CPU_OPT_NAN_2008, 0xc0000, 0xc0000, false, true},
      {"relaxed", 0, CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008, 0, 0, true, true},
      {"Legacy", -1, CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008, 0, 0, true, true},
      {"", -1, CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008, 0, 0, true, true},
      {"2008x", -1, CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008, 0, 0, true, true},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.word);
    SetUp();
    cpu_probe();
    char word[16];
    // The word is copied into a writable buffer because ieee754_setup takes a char pointer.
    strcpy(word, cs.word);
    EXPECT_EQ(ieee754_setup(word), cs.ret);
    EXPECT_EQ(ieee754, cs.ret ? IEEE754_STRICT : ieee754);
    EXPECT_EQ(c0.option_bits & (CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008), cs.nan);
    EXPECT_EQ(c0.fcsr_init, cs.fcsr_init);
    EXPECT_EQ(c0.fcsr_fixed, cs.fcsr_fixed);
    EXPECT_EQ(mips_use_nan_legacy, cs.use_legacy);
    EXPECT_EQ(mips_use_nan_2008, cs.use_2008);
  }
  EXPECT_EQ(ieee754_setup(nullptr), -1);
}

// The legacy choice survives a later probe, and Has2008 (bit 23) is dropped from the FPU identity,
// turning 0x830000 into 0x30000.
TEST_F(CpuProbe, TheChosenPolicyHoldsForALaterProbe) {
  char word[] = "legacy";
  cpu_probe();
  ieee754_setup(word);
  cpu_probe();  // the second processor's probe, or a repeated one
  EXPECT_EQ(c0.option_bits & (CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008), CPU_OPT_NAN_LEGACY);
  EXPECT_EQ(c0.fpu_ident, 0x30000u);  // no Has2008 without the 2008 encoding
  EXPECT_FALSE(mips_use_nan_2008);
}

TEST_F(CpuProbe, NoFtlbAndNoFpuOptions) {
  cpu_probe();
  cpu_info before = c0;
  host::printk_clear();
  EXPECT_EQ(ftlb_disable(nullptr), 1);
  EXPECT_TRUE(host::printk_log().empty());
  // ftlb_disable on a processor without an FTLB prints nothing and leaves every byte of the record
  // unchanged.
  EXPECT_EQ(memcmp(&before, &c0, sizeof(before)), 0);

  EXPECT_EQ(fpu_disable(nullptr), 1);
  EXPECT_EQ(mips_fpu_disabled, 1);
  EXPECT_FALSE(c0.option_bits & CPU_OPT_FPU);
  EXPECT_EQ(c0.fpu_ident, 0x830000u);
}

TEST_F(CpuProbe, FpuPresentWithBothNanEncodings) {
  cp0(16, 1, CONFIG1 | 1);  // FP
  // FIR: Has2008, F64, 3D; FCSR: the rounding, flag, enable and cause bits,
  // FS and the two 2008 bits writable.
  constexpr u32 fir = 0x00f30000 | 1u << 23 | 1u << 19;
  // The second argument is the mask of writable FCSR bits: bit 24 and the two 2008 bits above bit
  // 17.
  host::set_fpu(fir, 0x0003ffff | 1u << 24 | 0xc0000);
  cpu_probe();
  EXPECT_TRUE(c0.option_bits & CPU_OPT_FPU);
  EXPECT_EQ(c0.fpu_ident, fir);
  EXPECT_TRUE(c0.ase_bits & CPU_ASE_MIPS3D);
  EXPECT_EQ(c0.option_bits & (CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008), CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008);
  // Fixed: every bit above 17 that did not toggle.
  EXPECT_EQ(c0.fcsr_fixed, ~(1u << 24 | 0xc0000u) & ~0x3ffffu);
  EXPECT_EQ(c0.fcsr_init, 0u);
  // Bits 22..18 are saved for the no-FPU set-up.
  EXPECT_EQ(mips_nofpu_msk31, 0x7c0000u);
  EXPECT_EQ(host::fpu_fcsr(), 0u);  // put back
  EXPECT_EQ(host::cp0_get(0, 12, 0) & ST0_CU1, 0u);  // CU1 only around the accesses
  host::printk_clear();
  cpu_report();
  ASSERT_EQ(host::printk_log().size(), 2u);
  // The FIR value is printed: 0x00f30000 | 1 << 19 = 0x00fb0000, with bit 23 already present.
  EXPECT_EQ(host::printk_log()[1].text, "FPU revision is: 00fb0000\n");

  // nofpu afterwards: the no-FPU set-up from the mask saved before the
  // probe, less the two 2008 bits the strict policy leaves free.
  fpu_disable(nullptr);
  // 0x7c0000 without the 2008 bits 0xc0000 leaves 0x700000.
  EXPECT_EQ(c0.fcsr_fixed, 0x700000u);
  EXPECT_EQ(c0.fpu_ident, 0x830000u);
}

TEST_F(CpuProbe, FpuWithOnlyThe2008Encoding) {
  cp0(16, 1, CONFIG1 | 1);
  // The 2008 bits read 1 and cannot be changed.
  host::set_fpu(0x00f30000 | 1u << 23, 0x0003ffff, 0xc0000);
  cpu_probe();
  EXPECT_EQ(c0.option_bits & (CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008), CPU_OPT_NAN_2008);
  EXPECT_EQ(c0.fcsr_init, 0xc0000u);
  EXPECT_TRUE(c0.fcsr_fixed & 0xc0000u);
  EXPECT_FALSE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);
}

// ---- BMIPS core set-up -------------------------------------------------------------

struct CoreSetup : CpuProbe {
  // A 0x100-byte bank of core registers mapped at physical 0x1ff00000.
  host::register_bank core{0x100};
  host::mmio_window w{0x1ff00000, 0x100, &core};
  void SetUp() override {
    CpuProbe::SetUp();
    // CP0 22/6 holds that base, and the set-up masks it with 0x7ffc0000 to find the core
    // registers.
    host::cp0_set(0, 22, 6, 0x1ff00000);
    core.reg(0xc) = 0xffffffff;
  }
};

TEST_F(CoreSetup, EarlyRevisionsAndReadExecuteInhibit) {
  struct {
    u32 prid;
    bool early;
  } cases[] = {{0x2a040, true}, {0x2a042, true}, {0x2a044, true}, {0x2a060, true}, {0x2a046, false}, {0x2a06f, false}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << cs.prid);
    core.reg(0xc) = 0xffffffff;
    cp0(15, 0, cs.prid);
    cp0(22, 0, 1u << 21);
    cp0(22, 2, 0);
    cpu_probe();
    vazudav_cpu_setup();
    // Early revisions clear bits 26..24: 0xffffffff & ~(7 << 24) = 0xf8ffffff.
    EXPECT_EQ(core.reg(0xc), cs.early ? 0xf8ffffffu : 0xffffffffu);
    EXPECT_EQ(host::cp0_get(0, 22, 0), 1u << 23);  // bit 21 cleared, RI/XI on
    EXPECT_EQ(host::cp0_get(0, 22, 2), 1u << 15);
  }
  // Without RI/XI in the record the inhibit bits are left alone.
  memset(cpu_data, 0, sizeof(cpu_data));
  cp0(22, 0, 1u << 21 | 1);
  cp0(22, 2, 0);
  vazudav_cpu_setup();
  // Bit 21 is still cleared, bit 0 survives, and bit 23 stays unset.
  EXPECT_EQ(host::cp0_get(0, 22, 0), 1u);
  EXPECT_EQ(host::cp0_get(0, 22, 2), 0u);
}

// Bit 6 of CP0 22/0 decides fixed_counter_freq, and each setting prints its own message.
TEST(CheckCaps, CounterRateAndTheMessage) {
  host::cp0_set(0, 22, 0, 1u << 6);
  host::printk_clear();
  EXPECT_EQ(bmips_check_caps(), 0);
  EXPECT_EQ(fixed_counter_freq, 1);
  EXPECT_TRUE(host::printk_contains("PM: CP0 COUNT/COMPARE frequency does not depend on divisor\n"));
  host::cp0_set(0, 22, 0, 0);
  host::printk_clear();
  bmips_check_caps();
  EXPECT_EQ(fixed_counter_freq, 0);
  EXPECT_TRUE(host::printk_contains("PM: CP0 COUNT/COMPARE frequency depends on divisor\n"));
}

}  // namespace
