#!/usr/bin/env python3
"""Writes the reference's page of record layouts.

    record_layouts.py --source DIR --output PAGE.md --header H... --target LABEL=COMPILER...

Every record (typedef struct NAME { ... } NAME;) of the headers, field by
field, with each field's offset and size on each target: the fields are read
from the headers, the figures are the compilers' own (offsetof, sizeof and
_Alignof compiled for the target with -S, read from the assembly), so the
page holds no figure written by hand and a record added to a header appears
on it at the next build. Targets that lay out every record alike share one
pair of columns. A field the reader missed would leave a gap wider than
alignment explains: that fails the page, as does a compiler that fails.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

RECORD = re.compile(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", re.S)


def records_of(path):
    """[(record, [(field, type text)])] in the order of the header."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    found = []
    for name, body, alias in RECORD.findall(text):
        if alias != name:
            continue
        fields = []
        for declaration in body.split(";"):
            declaration = " ".join(declaration.split())
            if not declaration:
                continue
            pointer = re.match(r"^(.*)\(\s*\*\s*(\w+)\s*\)\s*\((.*)\)$", declaration)
            if pointer:
                fields.append((pointer.group(2), "%s (*)(%s)" % (pointer.group(1).strip(), pointer.group(3))))
                continue
            first, *more = declaration.split(",")
            plain = re.match(r"^(.*?)(\**)\s*(\w+)\s*((?:\[[^\]]*\])*)$", first)
            if not plain:
                raise SystemExit("record_layouts: cannot read the field \"%s\" of %s in %s" % (declaration, name, path))
            base = plain.group(1).strip()
            fields.append((plain.group(3), (base + " " + plain.group(2)).strip() + plain.group(4)))
            for other in more:
                extra = re.match(r"^\s*(\**)\s*(\w+)\s*((?:\[[^\]]*\])*)\s*$", other)
                fields.append((extra.group(2), (base + " " + extra.group(1)).strip() + extra.group(3)))
        found.append((name, fields))
    return found


def program(headers, records):
    """C that lays out every figure in one array, in a known order."""
    lines = ["#include <stddef.h>"] + ['#include "%s"' % header for header in headers]
    lines.append("#define TOLVANE_FIELD(T, f) offsetof(T, f), sizeof(((T *)0)->f), "
                 "_Alignof(__typeof__(((T *)0)->f))")
    lines.append("const unsigned int tolvane_layout[] = {")
    lines.append("    sizeof(void *),")
    for name, fields in records:
        lines.append("    sizeof(%s), _Alignof(%s)," % (name, name))
        lines += ["    TOLVANE_FIELD(%s, %s)," % (name, field) for field, _ in fields]
    lines.append("    0xFFFFFFFFu};")
    return "\n".join(lines) + "\n"


def figures(compiler, source_dir, code, count):
    scratch = tempfile.mkdtemp(prefix="tolvane-layouts-")
    try:
        path = os.path.join(scratch, "layouts.c")
        with open(path, "w") as out:
            out.write(code)
        done = subprocess.run([compiler, "-std=gnu11", "-S", "-o", "-", "-I", source_dir, path],
                              capture_output=True, text=True, timeout=300)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if done.returncode != 0:
        raise SystemExit("record_layouts: %s could not compile the layouts:\n%s" % (compiler, done.stderr))
    lines = done.stdout.splitlines()
    start = next((i for i, line in enumerate(lines) if re.match(r"^_?tolvane_layout:", line)), None)
    if start is None:
        raise SystemExit("record_layouts: no table in %s's assembly" % compiler)
    values = []
    for line in lines[start + 1:]:
        word = re.match(r"^\s*\.(?:long|word|4byte|int)\s+(-?\w+)\s*$", line)
        zeros = re.match(r"^\s*\.(?:zero|space)\s+(\d+)\s*$", line)
        if word:
            values.append(int(word.group(1), 0) & 0xFFFFFFFF)
        elif zeros:
            values += [0] * (int(zeros.group(1)) // 4)
        elif line.strip() and not line.strip().startswith((".", "#", ";", "//")):
            break
        if values and values[-1] == 0xFFFFFFFF:
            break
    if len(values) != count + 1 or values[-1] != 0xFFFFFFFF:
        raise SystemExit("record_layouts: read %d figures from %s's assembly, not %d" % (len(values), compiler, count))
    return values[:-1]


def layouts(records, values, label):
    """{record: (size, align, [(offset, size)])}, checked: fields in order,
    and no gap that alignment does not explain."""
    at = 0
    table = {}
    for name, fields in records:
        size, align = values[at], values[at + 1]
        at += 2
        placed = []
        end = 0
        for field, _ in fields:
            offset, bytes_, field_align = values[at:at + 3]
            at += 3
            if offset < end or offset - end >= max(field_align, 1):
                raise SystemExit("record_layouts: %s.%s lies at %d on %s, where the field before it ends at %d: "
                                 "a field between them was not read from the header" % (name, field, offset, label, end))
            placed.append((offset, bytes_))
            end = offset + bytes_
        if size < end or size - end >= max(align, 1):
            raise SystemExit("record_layouts: %s is %d bytes on %s but its last field ends at %d" % (name, size, label, end))
        table[name] = (size, align, placed)
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--header", nargs="+", required=True)
    parser.add_argument("--target", nargs="+", required=True, help="LABEL=COMPILER")
    args = parser.parse_args()

    records, where = [], {}
    for header in args.header:
        for name, fields in records_of(os.path.join(args.source, header)):
            records.append((name, fields))
            where[name] = header
    code = program(args.header, records)
    count = 1 + sum(2 + 3 * len(fields) for _, fields in records)
    groups = []  # [(labels, table, pointer bytes)]: targets with the same layouts share columns
    for target in args.target:
        label, compiler = target.split("=", 1)
        values = figures(compiler, args.source, code, count)
        table = layouts(records, values[1:], label)
        for labels, known, _ in groups:
            if known == table:
                labels.append(label)
                break
        else:
            groups.append(([label], table, values[0]))
    groups.sort(key=lambda group: group[2])
    # Columns named by the pointer's width, when that tells the layouts apart.
    widths = [pointer for _, _, pointer in groups]
    names = ["%d-bit" % (8 * pointer) if widths.count(pointer) == 1 else "%d-bit %s" % (8 * pointer, chr(65 + i))
             for i, pointer in enumerate(widths)]

    out = ["# Record layouts {#layouts}", "",
           "Every record of the public headers, field by field, with its offset and size in bytes on each target "
           "the library is built for. The build writes this page: it reads the fields from the headers and has each "
           "target's compiler lay the records out (offsetof, sizeof), the same figures that the headers' and the "
           "library's static_asserts pin. A binding in another language describes these records with these "
           "offsets; where the targets differ (a pointer is 4 or 8 bytes), each has its columns. Records passed "
           "across the library's interface are those of messaging/sb_callback.h; the others are the message "
           "layouts of the wire and the shared ring.", "",
           "| columns | targets |", "|---|---|"]
    for index, (labels, _, _) in enumerate(groups):
        out.append("| %s | %s |" % (names[index], ", ".join(labels)))
    for name, fields in records:
        out += ["", "@section layout_%s %s" % (name, name), "",
                "In %s. Its size and alignment: %s." % (where[name], "; ".join(
                    "%d bytes, aligned to %d (%s)" % (table[name][0], table[name][1], names[index])
                    for index, (_, table, _) in enumerate(groups))), ""]
        head = "| field | type |" + "".join(" offset %s | bytes %s |" % ((column,) * 2) for column in names)
        out += [head, "|---|---|" + "---:|---:|" * len(groups)]
        for index, (field, kind) in enumerate(fields):
            cells = "".join(" %d | %d |" % table[name][2][index] for _, table, _ in groups)
            out.append("| `%s` | `%s` |%s" % (field, kind, cells))
    text = "\n".join(out) + "\n"
    if not os.path.exists(args.output) or open(args.output, encoding="utf-8").read() != text:
        with open(args.output, "w", encoding="utf-8") as page:
            page.write(text)
    print("record_layouts: %d records on %d targets (%d layouts)" % (len(records), len(args.target), len(groups)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
