#!/usr/bin/python3
"""Runs one board-simulator scenario and judges it.

usage: scenario.py --boardsim SIM --image IMAGE [checks...] [-- boardsim options]

checks:
  --expect-exit "REASON [STATUS]"  the final "boardsim: exit" line (and the
                                   exit code documented for that reason)
  --expect-out TEXT                TEXT appears on the console (stdout, CR removed)
  --expect-no-out TEXT             TEXT does not appear on the console
  --expect-out-once TEXT           TEXT appears on the console exactly once
  --expect-err TEXT                TEXT appears on stderr
  --expect-no-err TEXT             TEXT does not appear on stderr
  --expect-err-in-order TEXT       each of these texts appears on stderr, in the
                                   order given (repeatable)
  --expect-out-in-order TEXT       the same on the console (repeatable)
  --expect-uart1 TEXT              TEXT appears on UART 1 (its output is captured)
  --input-text TEXT                bytes for UART 0 (C escapes)
  --script-text TEXT               a console script (C escapes)
  --max-seconds N                  wall-clock limit (default 120)
  --ktest                          judge a test-image run: the closing line
                                   "ktest: N passed, N failed, N skipped" with
                                   0 failed and at least one passed, no
                                   "ktest: FAIL" line, and the run stopped
                                   after it ("boardsim: exit stopped")
  --expect-failure                 the --ktest judgement must fail (the other
                                   checks must still hold): a test that shows
                                   a failure is caught
"""
import re
import subprocess
import sys
import tempfile

EXIT_CODES = {"poweroff": 0, "restart": 10, "firmware-exit": 11, "stopped": 12,
              "watchdog": 13, "limit": 14, "fault": 15, "quit": 16, "error": 2}


def main(argv):
    if "--" in argv:
        cut = argv.index("--")
        ours, extra = argv[:cut], argv[cut + 1:]
    else:
        ours, extra = argv, []
    opts = {"out": [], "no_out": [], "err": [], "no_err": [], "err_order": [], "uart1": [],
            "exit": None, "input": None, "script": None, "max": 120.0, "sim": None, "image": None,
            "ktest": False, "expect_failure": False, "out_order": [], "out_once": []}
    i = 0
    while i < len(ours):
        key = ours[i]
        if key in ("--ktest", "--expect-failure"):
            opts[key[2:].replace("-", "_")] = True
            i += 1
            continue
        val = ours[i + 1]
        i += 2
        if key == "--boardsim":
            opts["sim"] = val
        elif key == "--image":
            opts["image"] = val
        elif key == "--expect-exit":
            opts["exit"] = val
        elif key == "--expect-out":
            opts["out"].append(val)
        elif key == "--expect-no-out":
            opts["no_out"].append(val)
        elif key == "--expect-out-once":
            opts["out_once"].append(val)
        elif key == "--expect-err":
            opts["err"].append(val)
        elif key == "--expect-no-err":
            opts["no_err"].append(val)
        elif key == "--expect-err-in-order":
            opts["err_order"].append(val)
        elif key == "--expect-out-in-order":
            opts["out_order"].append(val)
        elif key == "--expect-uart1":
            opts["uart1"].append(val)
        elif key == "--input-text":
            opts["input"] = val.encode().decode("unicode_escape")
        elif key == "--script-text":
            opts["script"] = val.encode().decode("unicode_escape")
        elif key == "--max-seconds":
            opts["max"] = float(val)
        else:
            print("scenario.py: unknown option", key)
            return 2
    cmd = [opts["sim"], "--no-interactive"]
    files = []
    for kind in ("input", "script"):
        if opts[kind] is not None:
            f = tempfile.NamedTemporaryFile("w", delete=False, suffix="." + kind)
            f.write(opts[kind])
            f.close()
            files.append(f.name)
            cmd += ["--" + kind, f.name]
    uart1 = None
    if opts["uart1"]:
        f = tempfile.NamedTemporaryFile("w", delete=False, suffix=".uart1")
        f.close()
        uart1 = f.name
        cmd += ["--uart1", uart1]
    cmd += extra + [opts["image"]]
    print("running:", " ".join(cmd))
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=opts["max"])
    except subprocess.TimeoutExpired:
        print("FAIL: still running after %g seconds" % opts["max"])
        return 1
    out = p.stdout.decode(errors="replace").replace("\r", "")
    err = p.stderr.decode(errors="replace")
    print("---- console ----\n" + out + "---- stderr ----\n" + err + "----")
    ok = True
    lines = [l for l in err.splitlines() if l.startswith("boardsim: exit ")]
    if opts["exit"] is not None:
        want = "boardsim: exit " + opts["exit"]
        if not lines or lines[-1] != want:
            print("FAIL: expected the last line %r, got %r" % (want, lines[-1] if lines else None))
            ok = False
        code = EXIT_CODES.get(opts["exit"].split()[0])
        if code is not None and p.returncode != code:
            print("FAIL: exit code %d, expected %d" % (p.returncode, code))
            ok = False
    for t in opts["out"]:
        if t not in out:
            print("FAIL: console lacks %r" % t)
            ok = False
    for t in opts["no_out"]:
        if t in out:
            print("FAIL: console has %r" % t)
            ok = False
    for t in opts["out_once"]:
        n = out.count(t)
        if n != 1:
            print("FAIL: console has %r %d times, expected once" % (t, n))
            ok = False
    for t in opts["err"]:
        if t not in err:
            print("FAIL: stderr lacks %r" % t)
            ok = False
    for t in opts["no_err"]:
        if t in err:
            print("FAIL: stderr has %r" % t)
            ok = False
    at = 0
    for t in opts["err_order"]:
        found = err.find(t, at)
        if found < 0:
            print("FAIL: stderr lacks %r after position %d (order)" % (t, at))
            ok = False
            break
        at = found + len(t)
    at = 0
    for t in opts["out_order"]:
        found = out.find(t, at)
        if found < 0:
            print("FAIL: console lacks %r after position %d (order)" % (t, at))
            ok = False
            break
        at = found + len(t)
    if uart1 is not None:
        with open(uart1, errors="replace") as f:
            u1 = f.read().replace("\r", "")
        print("---- uart1 ----\n" + u1 + "----")
        for t in opts["uart1"]:
            if t not in u1:
                print("FAIL: UART 1 lacks %r" % t)
                ok = False
    if opts["ktest"]:
        judged = judge_ktest(out, lines)
        if opts["expect_failure"]:
            if judged:
                print("FAIL: the test-image run was expected to fail, and passed")
                ok = False
            else:
                print("(the test-image run failed, as expected)")
        elif not judged:
            ok = False
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


def judge_ktest(out, exit_lines):
    """The test image's verdict: True when the run passed."""
    ok = True
    for line in out.splitlines():
        if line.startswith("ktest: FAIL"):
            print("KTEST FAILURE: " + line[len("ktest: "):])
            ok = False
    closing = re.findall(r"^ktest: (\d+) passed, (\d+) failed, (\d+) skipped$", out, re.M)
    if not closing:
        print("KTEST FAILURE: no closing line \"ktest: N passed, N failed, N skipped\"")
        return False
    passed, failed, skipped = (int(n) for n in closing[-1])
    if failed:
        print("KTEST FAILURE: %d failed" % failed)
        ok = False
    if not passed:
        print("KTEST FAILURE: nothing passed")
        ok = False
    last = exit_lines[-1] if exit_lines else None
    if last != "boardsim: exit stopped":
        print("KTEST FAILURE: the run did not stop after the closing line (%r)" % last)
        ok = False
    return ok


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
