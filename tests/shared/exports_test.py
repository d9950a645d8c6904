#!/usr/bin/env python3
"""The shared library exports the public functions and nothing else.

    exports_test.py --library FILE (--headers H... | --include-dir DIR) --nm NM --objdump OBJDUMP
                    [--bits 32|64] [--version X.Y.Z]

The functions are read from the public headers (every *.h under an installed
include directory, or the headers named), with a reader of this test's own:
a declaration is a line that starts with a return type and names a function
of the module's prefixes (SB_, UTL_), or one of the Win32 layer's (WINAPI).
An ELF library (nm -D) must export exactly those, as functions, with the
SONAME libtolvane.so.MAJOR, and no dynamic relocation of it may name one
of the functions it exports (objdump -R): its own calls bind inside it, so a
program's Sleep or SB_OpenReceiver of the same name never replaces the
library's for the library. A DLL (objdump -p) must export exactly those,
be a PE32 or PE32+ file of the build's width, and import from no DLL but the
system's (no C or C++ runtime of the compiler: libgcc, libstdc++, winpthread).
Prints "1 passed, 0 failed" or "0 passed, 1 failed".
"""

import argparse
import glob
import os
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}
DECLARATION = re.compile(r"^(?!static\b|typedef\b|#|extern\b)[A-Za-z_][A-Za-z0-9_ *]*[ *]((?:SB|UTL)_[A-Za-z0-9_]+)\(")
LAYER_DECLARATION = re.compile(r"\bWINAPI ([A-Za-z0-9_]+)\(")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import Failure, outcome  # noqa: E402


def declared(headers):
    names = set()
    for header in headers:
        with open(header, encoding="utf-8") as text:
            for line in text:
                found = DECLARATION.match(line) or (LAYER_DECLARATION.search(line)
                                                    if not line.startswith(("typedef", "#")) else None)
                if found:
                    names.add(found.group(1))
    return names


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def elf_exports(args):
    exported = set()
    for line in run([args.nm, "-D", "--defined-only", args.library]).splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        kind, name = parts[1], parts[2].split("@")[0]
        if kind not in "TtWi":
            raise Failure("%s exports %s, which is no function (%s)" % (args.library, name, kind))
        exported.add(name)
    dynamic = run([args.objdump, "-p", args.library])
    soname = re.search(r"^\s*SONAME\s+(\S+)", dynamic, re.M)
    if args.version:
        expected = "libtolvane.so." + args.version.split(".")[0]
        if not soname or soname.group(1) != expected:
            raise Failure("the SONAME is %s, not %s" % (soname.group(1) if soname else "missing", expected))
    # Every relocation the loader resolves by name (PLT slots, GOT entries,
    # pointers in data): none of them may be to the library's own function.
    own = []
    for line in run([args.objdump, "-R", args.library]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].startswith("R_"):
            name = parts[2].split("@")[0].split("+")[0]
            if name in exported:
                own.append("%s (%s)" % (name, parts[1]))
    if own:
        raise Failure("%s reaches %d of its own functions through the loader, which a program's functions of "
                      "the same name would take over: %s" % (args.library, len(own), ", ".join(sorted(own))))
    return exported


def pe_exports(args):
    dump = run([args.objdump, "-p", args.library])
    magic = re.search(r"^Magic\s+([0-9a-fA-F]+)", dump, re.M)
    width = {"010b": 32, "020b": 64}.get(magic.group(1).lower() if magic else "")
    if width != args.bits:
        raise Failure("%s is a %s-bit image, not %d-bit" % (args.library, width, args.bits))
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    foreign = sorted(imports - SYSTEM_DLLS)
    if foreign:
        raise Failure("%s needs DLLs beside the system's: %s" % (args.library, ", ".join(foreign)))
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        raise Failure("%s has no export table" % args.library)
    exported = set()
    for line in table[1].splitlines()[1:]:
        entry = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if not entry:
            break
        exported.add(entry.group(1))
    print("imports: %s" % ", ".join(sorted(imports)))
    return exported


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--headers", nargs="*", default=[])
    parser.add_argument("--include-dir")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--bits", type=int, default=64)
    parser.add_argument("--version")
    args = parser.parse_args()
    headers = list(args.headers)
    if args.include_dir:
        headers += glob.glob(os.path.join(args.include_dir, "**", "*.h"), recursive=True)

    def case():
        if not headers:
            raise Failure("no header to read the functions from")
        expected = declared(headers)
        with open(args.library, "rb") as image:
            pe = image.read(2) == b"MZ"
        exported = pe_exports(args) if pe else elf_exports(args)
        missing, extra = sorted(expected - exported), sorted(exported - expected)
        print("%d functions exported: %s" % (len(exported), " ".join(sorted(exported))))
        if missing or extra:
            raise Failure("declared but not exported: %s; exported but declared nowhere: %s" %
                          (missing or "none", extra or "none"))

    return outcome("exports", case)


if __name__ == "__main__":
    sys.exit(main())
