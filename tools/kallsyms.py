#!/usr/bin/python3
"""Builds the kernel's symbol table from a linked image.

The table is seven read-only objects (see include/varnu/kallsyms.h):
kallsyms_num_syms, kallsyms_relative_base, kallsyms_offsets,
kallsyms_names, kallsyms_markers, kallsyms_token_table and
kallsyms_token_index.  Symbols are those of the kernel text [_stext,
_etext] and the boot-only text [_sinittext, _einittext], both ends
included, plus the marker at the end of the data (_edata, type "D").
Names are compressed with 256 tokens: every character that occurs gets a
token of its own, the remaining tokens are the fragments that save the
most bytes.

usage:
  kallsyms.py <nm> <image> <output.S>          write the table
  kallsyms.py --symbols <file> <output.S>      from "address type name" lines
  kallsyms.py --check <nm> <image> <table.S>   the image's table is current

The image is linked more than once: the table's size moves the boot-only
text, so the table made from one link is put into the next until the
table no longer changes (--check says whether it did).
"""
import subprocess
import sys

TEXT_TYPES = set('TtWw')
MAX_NAME = 127


def simplify(name):
    """The name a reader of a crash report wants for a C++ function:
    without its parameter list, its return type and this system's own
    namespace ("varnu::x::y(int) const" -> "x::y")."""
    s = name
    if s.endswith(' const'):
        s = s[:-6]
    if s.endswith(')'):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            if s[i] == ')':
                depth += 1
            elif s[i] == '(':
                depth -= 1
                if depth == 0:
                    s = s[:i]
                    break
    s = s.replace('(anonymous namespace)::', '')
    # A template's return type comes first, before a blank outside <>.
    depth = 0
    cut = -1
    for i, c in enumerate(s):
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
        elif c == ' ' and depth == 0:
            cut = i
    if cut >= 0:
        s = s[cut + 1:]
    if s.startswith('varnu::'):
        s = s[len('varnu::'):]
    return s or name


def read_nm(nm, image):
    """Symbols of the image sorted by address, C++ names demangled and
    simplified."""
    out = subprocess.run([nm, '-n', '-C', image], check=True, capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            syms.append((int(parts[0], 16), parts[1], simplify(parts[2])))
    return syms


def select(syms):
    addr = {name: a for a, _, name in syms}
    for need in ('_stext', '_etext', '_sinittext', '_einittext'):
        if need not in addr:
            raise SystemExit('kallsyms: the image has no %s' % need)
    ranges = [(addr['_stext'], addr['_etext']), (addr['_sinittext'], addr['_einittext'])]
    table = []
    for a, t, name in syms:
        if name.startswith('$') or name.startswith('.L'):
            continue
        in_text = any(lo <= a <= hi for lo, hi in ranges)
        if in_text and (t in TEXT_TYPES or name in ('_stext', '_etext', '_sinittext', '_einittext')):
            letter = t if t in TEXT_TYPES else 'T'
            if letter == 'w':
                letter = 'W'
            table.append((a, letter, name))
    if '_edata' in addr:
        table.append((addr['_edata'], 'D', '_edata'))
    # Sorted by address; aliases keep the listing's order.
    table.sort(key=lambda s: s[0])
    return table


def choose_tokens(words):
    chars = sorted({c for w in words for c in w})
    if len(chars) > 256:
        raise SystemExit('kallsyms: more than 256 distinct characters')
    tokens = list(chars)
    # Fragments of 2 to 8 characters, ranked by the bytes they would save.
    counts = {}
    for w in words:
        n = len(w)
        for i in range(n):
            for k in range(2, 9):
                if i + k > n:
                    break
                f = w[i:i + k]
                counts[f] = counts.get(f, 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-(kv[1] * (len(kv[0]) - 1)), kv[0]))
    chosen = set(tokens)
    for frag, _ in ranked:
        if len(tokens) == 256:
            break
        if frag not in chosen:
            chosen.add(frag)
            tokens.append(frag)
    while len(tokens) < 256:
        tokens.append('')
    return tokens


def encode(word, lookup, maxlen):
    """Shortest token sequence for word (dynamic programming over prefixes)."""
    n = len(word)
    best = [None] * (n + 1)
    best[0] = []
    for i in range(n):
        if best[i] is None:
            continue
        for k in range(1, min(maxlen, n - i) + 1):
            t = lookup.get(word[i:i + k])
            if t is not None and (best[i + k] is None or len(best[i]) + 1 < len(best[i + k])):
                best[i + k] = best[i] + [t]
    return best[n]


def build(table):
    words = [letter + name[:MAX_NAME] for _, letter, name in table]
    tokens = choose_tokens(words)
    lookup = {t: i for i, t in enumerate(tokens) if t}
    maxlen = max(len(t) for t in tokens)
    names = bytearray()
    markers = []
    for i, w in enumerate(words):
        if i % 256 == 0:
            markers.append(len(names))
        seq = encode(w, lookup, maxlen)
        if len(seq) > 255:
            raise SystemExit('kallsyms: name too long after compression: ' + w)
        names.append(len(seq))
        names.extend(seq)
    base = table[0][0] if table else 0
    offsets = [a - base for a, _, _ in table]
    token_table = bytearray()
    token_index = []
    for t in tokens:
        token_index.append(len(token_table))
        token_table.extend(t.encode('ascii') + b'\0')
    return base, offsets, names, markers, token_table, token_index


def emit(table, out):
    base, offsets, names, markers, token_table, token_index = build(table)
    lines = ['/* The kernel symbol table, made by tools/kallsyms.py from the linked image. */',
             '\t.section .rodata', '\t.balign 4']

    def obj(name, directive, values, per_line=8):
        lines.append('\t.globl %s' % name)
        lines.append('%s:' % name)
        for i in range(0, len(values), per_line):
            lines.append('\t%s %s' % (directive, ', '.join(str(v) for v in values[i:i + per_line])))
        lines.append('\t.balign 4')

    obj('kallsyms_num_syms', '.long', [len(table)])
    obj('kallsyms_relative_base', '.long', [base])
    obj('kallsyms_offsets', '.long', offsets)
    obj('kallsyms_markers', '.long', markers)
    obj('kallsyms_token_index', '.short', token_index, 16)
    obj('kallsyms_names', '.byte', list(names), 16)
    obj('kallsyms_token_table', '.byte', list(token_table), 16)
    text = '\n'.join(lines) + '\n'
    with open(out, 'w') as f:
        f.write(text)
    return text


def main(argv):
    if argv[1:2] == ['--check']:
        nm, image, table_s = argv[2:5]
        import tempfile
        with tempfile.NamedTemporaryFile('r', suffix='.S') as tmp:
            fresh = emit(select(read_nm(nm, image)), tmp.name)
        if open(table_s).read() != fresh:
            sys.stderr.write('kallsyms: %s is not the table of %s\n' % (table_s, image))
            return 1
        return 0
    if argv[1:2] == ['--symbols']:
        src, out = argv[2:4]
        syms = []
        for line in open(src):
            parts = line.split()
            if len(parts) == 3:
                syms.append((int(parts[0], 16), parts[1], parts[2]))
        emit(select(syms), out)
        return 0
    nm, image, out = argv[1:4]
    emit(select(read_nm(nm, image)), out)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
