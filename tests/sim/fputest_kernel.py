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
The other differences by design are those the host replay of the same file
(fpuemu_qemu_replay) explains, each checked against the emulator's rule:
  - NEG of a NaN keeps its sign (the hardware flips it);
  - CVT.D.S of a NaN widens its payload (the hardware gives its default NaN);
  - MOVF/MOVT/MOVZ/MOVN clear the Cause bits (the hardware keeps them);
  - an exact tiny result with underflow enabled traps (the hardware does
    not): SIGFPE, underflow, the destination untouched;
  - a fault in the delay slot of a branch not taken is reported at the
    delay slot (pc=4), where the instruction ran natively; the hardware
    reports the branch (pc=0).
"""
import re
import subprocess
import sys


def fcsr_after(line):
    m = re.search(r"-> .*?fcsr=([0-9a-f]{8})", line)
    return int(m.group(1), 16) if m else None


OP = re.compile(r"op (\S+) ([0-9a-f]{8}) fcsr=([0-9a-f]{8}) f0=([0-9a-f]{16}) f2=([0-9a-f]{16}) "
                r"f4=([0-9a-f]{16}) g=([0-9a-f]{8}) -> f0=([0-9a-f]{16}) f2=([0-9a-f]{16}) "
                r"fcsr=([0-9a-f]{8}) g=([0-9a-f]{8}) sig=(\d+)(.*)$")
CAUSE_ALL, UDF_X, UDF_S, INE_S = 0x3F000, 0x2000, 0x8, 0x4


def single_nan(v):
    return (v & 0x7F800000) == 0x7F800000 and (v & 0x7FFFFF) != 0


def double_nan(v):
    return (v & 0x7FF0000000000000) == 0x7FF0000000000000 and (v & 0xFFFFFFFFFFFFF) != 0


def by_design(got, want):
    """True when the difference is one of the emulator's own rules."""
    if got.startswith("br ") and " sig=11 " in got:
        return got.endswith(" pc=4") and want.endswith(" pc=0") and got[:-5] == want[:-5]
    g, w = OP.match(got), OP.match(want)
    if not g or not w or g.group(*range(1, 8)) != w.group(*range(1, 8)):
        return False
    word, in_f0, in_f2 = int(w.group(2), 16), int(w.group(4), 16), int(w.group(5), 16)
    op, fmt, func = word >> 26, (word >> 21) & 0x1F, word & 0x3F
    g_f0, g_fcsr, w_fcsr = int(g.group(8), 16), int(g.group(10), 16), int(w.group(10), 16)
    rest_same = g.group(9, 11) == w.group(9, 11)
    if op != 0x11 or not rest_same or fmt not in (16, 17):
        return False
    plain = g.group(12, 13) == ("0", "") and w.group(12, 13) == ("0", "")
    lo = in_f2 & 0xFFFFFFFF
    if func == 0x07 and plain and g_fcsr == w_fcsr:  # NEG of a NaN
        if fmt == 16:
            return single_nan(lo) and g_f0 == (in_f0 & ~0xFFFFFFFF) | lo
        return double_nan(in_f2) and g_f0 == in_f2
    if func == 0x21 and fmt == 16 and plain and g_fcsr == w_fcsr and single_nan(lo):  # CVT.D.S
        return g_f0 == ((lo >> 31) << 63) | 0x7FF0000000000000 | ((lo & 0x7FFFFF) << 29)
    if func in (0x11, 0x12, 0x13) and plain and g.group(8) == w.group(8) and w.group(8) != w.group(4):
        return g_fcsr == w_fcsr & ~CAUSE_ALL  # conditional moves clear Cause
    if (g.group(12) == "8" and w.group(12) == "0" and g.group(13) == " code=5 at=0"
            and not w_fcsr & INE_S and g_f0 == in_f0):  # exact tiny result, trapped
        return g_fcsr == (w_fcsr | UDF_S) & ~CAUSE_ALL
    return False


def same(got, want):
    if got == want:
        return True
    if by_design(got, want):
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
