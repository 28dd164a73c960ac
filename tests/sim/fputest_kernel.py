#!/usr/bin/python3
"""Runs the floating-point test program as the first program of the test
image and compares its output with the hardware FPU's (usr/fpu/README.md).

usage: fputest_kernel.py BOARDSIM IMAGE FPUTEST EXPECTED

The program ends with exit_group(0); process 1 may not end, so the kernel
panics ("Attempted to kill init! exitcode=0x00000000") and "panic=-1"
restarts the machine at once.  Its lines ("op ...", "br ...", "end") must
equal EXPECTED except where the emulator differs from a hardware FPU by
design: after an enabled exception (sig=8) the emulator has cleared the
raised-and-enabled Cause bits and updated the Flags, so the FCSR after the
operation is only checked for having no raised-and-enabled Cause bit left.
"""
import re
import subprocess
import sys


def fcsr_after(line):
    m = re.search(r"-> .*?fcsr=([0-9a-f]{8})", line)
    return int(m.group(1), 16) if m else None


def same(got, want):
    if got == want:
        return True
    if " sig=8 " not in want + " " or " sig=8 " not in got + " ":
        return False
    mask = lambda s: re.sub(r"(-> .*?fcsr=)[0-9a-f]{8}", r"\1--------", s)
    if mask(got) != mask(want):
        return False
    fcsr = fcsr_after(got)
    cause, enables = (fcsr >> 12) & 0x1F, (fcsr >> 7) & 0x1F
    return cause & enables == 0


def main(argv):
    sim, image, prog, expected = argv[1:5]
    cmd = [sim, "--boot-flags", "quiet panic=-1", "--bus-error", "log", "--watchdog", "10",
           "--max-insns", "4000000000", "--test-file", prog + "=/init", image]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    out = run.stdout.decode("latin-1").replace("\r", "")
    err = run.stderr.decode("latin-1")
    ok = True
    if "boardsim: exit restart" not in err:
        print("the run did not end with a restart:", err.strip().splitlines()[-1:])
        ok = False
    if "Attempted to kill init! exitcode=0x00000000" not in out:
        print("the program did not end with exit status 0")
        ok = False
    got = [l for l in out.splitlines() if re.match(r"(op|br) |end$", l)]
    want = open(expected).read().splitlines()
    differ = [i for i in range(max(len(got), len(want)))
              if i >= len(got) or i >= len(want) or not same(got[i], want[i])]
    for i in differ[:10]:
        print("line %d:\n  got:      %s\n  expected: %s" % (i + 1, got[i] if i < len(got) else "(missing)",
                                                            want[i] if i < len(want) else "(none)"))
    print("fputest under the kernel: %d lines, %d expected, %d differ" % (len(got), len(want), len(differ)))
    if differ:
        ok = False
    if not ok:
        sys.stdout.write(out[-3000:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
