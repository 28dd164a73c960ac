// Processor identification: the probe that fills each processor's
// `cpu_data` record (mips/cpu-info.h), its report, the boot options that
// reduce the feature set, the NaN policy and the BMIPS core set-up.
#pragma once

#include <mips/cpu-info.h>

namespace varnu {

void cpu_probe();
void cpu_report();
void decode_configs(cpu_info *c);
int set_ftlb_enable(cpu_info *c, unsigned flags);
void cpu_set_nofpu_opts(cpu_info *c);
void cpu_set_nofpu_2008(cpu_info *c);
void cpu_set_nan_2008();
void check_bugs32();
void vazudav_cpu_setup();
int bmips_check_caps();

// Boot options (handlers of nofpu, nodsp, nohtw, noftlb and ieee754=).
int fpu_disable(char *s);
int dsp_disable(char *s);
int htw_disable(char *s);
int ftlb_disable(char *s);
int ieee754_setup(char *s);

extern const char *__cpu_name[NR_CPUS];
extern const char *__elf_platform;
extern unsigned long elf_hwcap;

// NaN policy.
enum : int { IEEE754_STRICT = 0, IEEE754_LEGACY = 1, IEEE754_2008 = 2, IEEE754_RELAXED = 3 };
extern int ieee754;
extern bool mips_use_nan_legacy;
extern bool mips_use_nan_2008;
extern u32 mips_nofpu_msk31;

extern int mips_fpu_disabled;
extern int mips_dsp_disabled;
extern int mips_htw_disabled;
extern int mips_ftlb_disabled;
extern int mips_has_ftlb_configured;

}  // namespace varnu
