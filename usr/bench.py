#!/usr/bin/python3
"""make bench: guest instructions per second of boardsim on a CPU-bound
static program, and its speed against qemu-mipsel running the same program
in the same run.  Prints "bench:" lines; never fails on time.

usage: bench.py --boardsim SIM PROGRAM [KERNEL-IMAGE]
"""
import re
import subprocess
import sys
import time


def timed(cmd):
    t = time.perf_counter()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=1200)
    return time.perf_counter() - t, p


def main(argv):
    sim, prog = argv[1], argv[2]
    best_b = best_q = None
    insns = 0
    for _ in range(3):
        tb, pb = timed([sim, "--user", prog])
        m = re.search(r"cpu0 (\d+) instructions", pb.stderr.decode())
        insns = int(m.group(1)) if m else 0
        tq, pq = timed(["qemu-mipsel", prog])
        best_b = tb if best_b is None else min(best_b, tb)
        best_q = tq if best_q is None else min(best_q, tq)
        same = pb.stdout == pq.stdout
    print("bench: boardsim --user %s: %d instructions in %.3f s = %.1f M instructions/s"
          % (prog.split("/")[-1], insns, best_b, insns / best_b / 1e6))
    print("bench: qemu-mipsel same program: %.3f s = %.1f M instructions/s (outputs %s)"
          % (best_q, insns / best_q / 1e6, "equal" if same else "DIFFER"))
    print("bench: boardsim speed / qemu-mipsel speed = %.2f" % (best_q / best_b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
