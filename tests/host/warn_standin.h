// PLACEHOLDER: host stand-ins for the warning and BUG reports of the
// panic/oops code, until the host port's capture replaces them.
#pragma once

namespace varnu {

// Warnings reported so far (each __warn call).
extern int host_warn_count;

}  // namespace varnu
