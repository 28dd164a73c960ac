// PLACEHOLDER (terminals): what the file-system calls need of the terminal
// layer before it exists.  Its issue replaces this header.
#pragma once

namespace varnu {

// Hangs up the calling process's controlling terminal.
void tty_vhangup_self();

}  // namespace varnu
