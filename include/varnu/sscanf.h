// Formatted input: scanf-style parsing of text from boot options, sysfs and
// /proc writes and firmware variables.  Returns the number of conversions
// stored ("%n" not counted); scanning ends at the first mismatch, the end
// of either string or an unsupported conversion.  Integers wrap silently.
#pragma once

#include <varnu/compiler.h>
#include <varnu/stdarg.h>

namespace varnu {

int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);

}  // namespace varnu
