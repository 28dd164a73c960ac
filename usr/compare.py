#!/usr/bin/python3
"""Runs a static MIPS user program under boardsim --user and under
qemu-mipsel and compares their standard output byte for byte and their exit
status.

usage: compare.py --boardsim SIM [--qemu-cpu CPU] [--strict] PROGRAM
"""
import subprocess
import sys


def run(cmd):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def main(argv):
    sim, cpu, strict, prog = None, None, False, None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--boardsim":
            sim = argv[i + 1]
            i += 2
        elif a == "--qemu-cpu":
            cpu = argv[i + 1]
            i += 2
        elif a == "--strict":
            strict = True
            i += 1
        else:
            prog = a
            i += 1
    qemu = ["qemu-mipsel"] + (["-cpu", cpu] if cpu else []) + [prog]
    bsim = [sim, "--user"] + (["--strict"] if strict else []) + [prog]
    qrc, qout, qerr = run(qemu)
    brc, bout, berr = run(bsim)
    print("qemu-mipsel: exit %d, %d bytes" % (qrc, len(qout)))
    print("boardsim:    exit %d, %d bytes" % (brc, len(bout)))
    ok = True
    if qrc != brc:
        print("FAIL: exit status differs")
        ok = False
    if qout != bout:
        n = next((k for k in range(min(len(qout), len(bout))) if qout[k] != bout[k]), min(len(qout), len(bout)))
        print("FAIL: output differs at byte %d" % n)
        print("  qemu-mipsel: %r" % qout[max(0, n - 32):n + 32])
        print("  boardsim:    %r" % bout[max(0, n - 32):n + 32])
        ok = False
    if not ok:
        print("---- boardsim stderr ----\n" + berr + "---- qemu stderr ----\n" + qerr)
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
