#!/usr/bin/python3
"""Checks the system-call table of a kernel image.

The table names its functions by plain (C-linkage) symbols and refers to
them weakly, so a system-call function defined with C++ linkage would
leave its entry empty without a link error.  This check fails when the
image defines such a function, when the table is not 366 entries long, or
when an entry names no function at all; it prints how many of the table's
functions the image has.

usage: syscall_table_check.py <nm> <image> <scall32-o32.S>
"""
import re
import subprocess
import sys


def main():
    nm, image, source = sys.argv[1:4]
    names = re.findall(r'^\t\.word\t(\S+)\t\t/\* (\d+) \*/$', open(source).read(), re.M)
    numbers = [int(n) for _, n in names]
    problems = []
    if numbers != list(range(4000, 4366)):
        problems.append('the table source does not list 4000-4365 in order')
    # fork and clone are reached through __sys_fork and __sys_clone.
    table = {name for name, _ in names} | {'sys_fork', 'sys_clone'}
    out = subprocess.run([nm, '-S', image], check=True, capture_output=True, text=True).stdout
    defined = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[-2] not in ('U', 'w', 'v'):
            defined[parts[-1]] = parts
    size = defined.get('sys_call_table')
    if not size or len(size) != 4 or int(size[1], 16) != 4 * 366:
        problems.append('sys_call_table is not 366 words: %s' % (size,))
    for sym in defined:
        m = re.match(r'_ZN5varnu(\d+)', sym)
        if m:
            n = int(m.group(1))
            plain = sym[m.end():m.end() + n]
            if plain in table:
                problems.append('%s is defined with C++ linkage (%s): declare it extern "C"' % (plain, sym))
    present = sorted(n for n in table if n in defined)
    missing = sorted(n for n in table if n not in defined)
    print('system calls: %d of %d table functions in the image' % (len(present), len(table)))
    print('not yet in the image: ' + ' '.join(missing))
    for p in problems:
        print('FAIL: ' + p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
