// What a driver's receive path calls to hand input to its port's flip
// buffer and push it towards the line discipline.
#pragma once

#include <varnu/tty.h>

namespace varnu {

// Flag byte of an ordinary character.
constexpr char TTY_NORMAL = 0;

int tty_insert_flip_string_flags(tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_prepare_flip_string(tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
inline void tty_schedule_flip(tty_port *port) { tty_flip_buffer_push(port); }

}  // namespace varnu
