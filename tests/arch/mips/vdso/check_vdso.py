#!/usr/bin/python3
"""Checks the linked vDSO's ELF shape with the cross readelf: a 32-bit
little-endian MIPS shared object with entry 0x240, one read+execute LOAD
segment from 0 covering 0x628 bytes, the ABIFLAGS, REGINFO, DYNAMIC, NOTE
and (empty) GNU_EH_FRAME headers, soname "varnu-vdso.so.1", version
"VARNU_2.6" exporting __vdso_clock_gettime at 0x240, the kernel-version note
of owner "Varnu" and a build-id note, and the two trampolines at 0x550 and
0x558.

usage: check_vdso.py READELF VDSO
"""
import re
import struct
import subprocess
import sys


def readelf(tool, *args):
    return subprocess.run([tool, "-W", *args], capture_output=True, text=True, check=True).stdout


def main(tool, path):
    errors = []

    def want(cond, what):
        if not cond:
            errors.append(what)

    hdr = readelf(tool, "-h", path)
    want(re.search(r"Class:\s+ELF32", hdr), "32-bit")
    want(re.search(r"little endian", hdr), "little-endian")
    want(re.search(r"Type:\s+DYN", hdr), "shared object")
    want(re.search(r"Machine:\s+MIPS", hdr), "MIPS")
    want(re.search(r"Entry point address:\s+0x240\b", hdr), "entry 0x240")

    ph = readelf(tool, "-l", path)
    types = re.findall(r"^\s+([A-Z_]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+", ph, re.M)
    for t in ("ABIFLAGS", "REGINFO", "LOAD", "DYNAMIC", "NOTE", "GNU_EH_FRAME"):
        want(t in types, "program header " + t)
    loads = re.findall(r"^\s+LOAD\s+(0x\S+)\s+(0x\S+)\s+\S+\s+(0x\S+)\s+(0x\S+)\s+(.+?)\s+0x", ph, re.M)
    want(len(loads) == 1, "exactly one LOAD")
    if loads:
        off, vaddr, filesz, memsz, flags = loads[0]
        want(int(off, 16) == 0 and int(vaddr, 16) == 0, "LOAD at 0")
        want(int(filesz, 16) == 0x628, "LOAD covers 0x628 bytes (has %s)" % filesz)
        want(flags.replace(" ", "") == "RE", "LOAD read+execute (has %r)" % flags)
    eh = re.search(r"^\s+GNU_EH_FRAME\s+\S+\s+\S+\s+\S+\s+(0x\S+)", ph, re.M)
    want(eh and int(eh.group(1), 16) == 0, "empty GNU_EH_FRAME")

    dyn = readelf(tool, "-d", path)
    want("Library soname: [varnu-vdso.so.1]" in dyn, "soname")

    ver = readelf(tool, "-V", path)
    want(re.search(r"Name: VARNU_2\.6", ver), "version definition VARNU_2.6")

    syms = readelf(tool, "--dyn-syms", path)
    gettime = re.search(r"^\s+\d+:\s+00000240\s+\d+\s+FUNC\s+GLOBAL\s+DEFAULT\s+\d+\s+__vdso_clock_gettime@@VARNU_2\.6$",
                        syms, re.M)
    want(gettime, "__vdso_clock_gettime@@VARNU_2.6 at 0x240")
    exported = re.findall(r"^\s+\d+:\s+\S+\s+\d+\s+FUNC\s+GLOBAL\s+\S+\s+\S+\s+(\S+)$", syms, re.M)
    want(exported == ["__vdso_clock_gettime@@VARNU_2.6"], "one exported function (has %r)" % exported)

    notes = readelf(tool, "-n", path)
    want(re.search(r"^\s+Varnu\s+0x00000004\s", notes, re.M), "Varnu note")
    want("NT_GNU_BUILD_ID" in notes, "build-id note")

    data = open(path, "rb").read()
    want(data[0x1c:0x20] != b"", "program header table")
    (e_phoff,) = struct.unpack_from("<I", data, 0x1c)
    (e_phnum,) = struct.unpack_from("<H", data, 0x2c)
    found_version = False
    for i in range(e_phnum):
        p_type, p_offset, _, _, p_filesz = struct.unpack_from("<5I", data, e_phoff + 32 * i)
        if p_type != 4:
            continue
        pos, end = p_offset, p_offset + p_filesz
        while pos + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<3I", data, pos)
            name = data[pos + 12:pos + 12 + namesz]
            desc_at = pos + 12 + ((namesz + 3) & ~3)
            if name == b"Varnu\0" and ntype == 0 and descsz == 4:
                found_version = struct.unpack_from("<I", data, desc_at)[0] == 0x00040A06
            pos = desc_at + ((descsz + 3) & ~3)
    want(found_version, "version note 0x00040A06")
    want(struct.unpack_from("<4I", data, 0x550) == (0x24021061, 0x0000000C, 0x24021017, 0x0000000C),
         "trampolines at 0x550 (rt_sigreturn) and 0x558 (sigreturn)")

    for e in errors:
        print("vdso: missing:", e)
    print("vdso image: " + ("FAILED" if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
