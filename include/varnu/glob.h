// Shell-style wildcard patterns: * ? [...] [!...] and backslash escapes.
#pragma once

namespace varnu {

bool glob_match(const char *pat, const char *str);

}  // namespace varnu
