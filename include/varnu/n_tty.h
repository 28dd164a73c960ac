// The default line discipline (N_TTY): line editing, echo, signals from
// special characters, output post-processing, and what it calls of the
// terminal settings and job-control code.
#pragma once

#include <varnu/tty.h>

namespace varnu {

struct pid;

extern line_discipline_ops n_tty_ops;
// Registers N_TTY as discipline 0.
void n_tty_init();
// Copies N_TTY's operations into ops for a discipline that starts from
// its behaviour (owner, flags and reference count cleared).
void n_tty_inherit_ops(line_discipline_ops *ops);

// Control status bits of packet mode.
constexpr unsigned char TIOCPKT_DATA = 0;
constexpr unsigned char TIOCPKT_FLUSHREAD = 2;

// Terminal settings, flow control and job control (drivers/tty, the
// settings and file-operation code).
int tty_write_room(tty_struct *tty);
int tty_chars_in_buffer(tty_struct *tty);
int tty_put_char(tty_struct *tty, unsigned char c);
void start_tty(tty_struct *tty);
void stop_tty(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
int tty_throttle_safe(tty_struct *tty);
int tty_unthrottle_safe(tty_struct *tty);
int n_tty_ioctl_helper(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
int tty_check_change(tty_struct *tty);
int __tty_check_change(tty_struct *tty, int sig);
pid *tty_get_pgrp(tty_struct *tty);

}  // namespace varnu
