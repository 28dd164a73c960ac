#!/usr/bin/python3
"""The gdb remote stub, driven by gdb-multiarch in batch mode: breakpoints,
backtrace, single step, memory, registers, both hardware threads, and the
end of the run.

usage: gdb_test.py BOARDSIM ASM_DIR
"""
import socket
import subprocess
import sys
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def session(sim, image, commands, extra=()):
    port = free_port()
    p = subprocess.Popen([sim, "--gdb", str(port), "--no-interactive", *extra, image],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(100):
        if b"waiting for gdb" in (p.stderr.peek(64) if hasattr(p.stderr, "peek") else b"x"):
            break
        time.sleep(0.05)
    time.sleep(0.2)
    args = ["gdb-multiarch", "-batch", "-nx", image, "-ex", "target remote :%d" % port]
    for c in commands:
        args += ["-ex", c]
    g = subprocess.run(args, capture_output=True, timeout=120)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return g.stdout.decode(errors="replace") + g.stderr.decode(errors="replace"), err.decode(errors="replace")


def expect(text, what, where):
    if what not in text:
        print("FAIL: %r not found in the %s:\n%s" % (what, where, text))
        return False
    return True


def main(argv):
    sim, asm = argv[1], argv[2]
    ok = True
    g, s = session(sim, asm + "/branch.elf",
                   ["break func", "continue", "bt", "info registers pc", "stepi", "info registers pc",
                    "x/wx &check_area", "p $t3", "set var $t3 = 0x1234", "p/x $t3", "delete", "continue"])
    ok &= expect(g, "in func ()", "gdb output")
    ok &= expect(g, "#1  0x8001", "gdb output")       # a caller frame
    ok &= expect(g, "in jal_ret", "gdb output")       # stepped through jr to the return
    ok &= expect(g, "$1 = 3", "gdb output")          # li $t3, 3 ran in jal's delay slot
    ok &= expect(g, "$2 = 0x1234", "gdb output")
    ok &= expect(g, "exited with code 014", "gdb output")  # "stopped" ends with exit code 12
    ok &= expect(s, "boardsim: exit stopped", "simulator's stderr")

    g, s = session(sim, asm + "/smp.elf", ["break thread1", "continue", "info threads", "p/x $pc", "kill"])
    ok &= expect(g, "Thread 2", "gdb output")
    ok &= expect(g, "thread1", "gdb output")
    ok &= expect(s, "boardsim: exit quit", "simulator's stderr")
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
