#!/usr/bin/env python3
"""The documents the package ships.

    docs_test.py reference --doxyfile FILE --source DIR HEADER...
    docs_test.py man --pages DIR --version X.Y.Z --program NAME=PATH...
    docs_test.py layouts --page PAGE.md --source DIR HEADER...
    docs_test.py front --source DIR HEADER...

reference: Doxygen builds the API reference afresh from the build's Doxyfile
(into a scratch directory): it ends with exit code 0 and says nothing, and
every function, variable, macro, record and field that the public headers
declare has its entry in the reference's indexes (a header without a file
comment would have its declarations left out without a word). The same
configuration with a header that leaves a function, a macro and a field
undocumented fails, naming each, and a header without a file comment is
found by the index check.

layouts: the page of record layouts that the build writes gives every record
of the headers with every field in order (read by this test's own reader),
32- and 64-bit columns, and agrees with every offset and size that a
static_assert pins in the sources, and with the pointer-dependent offsets that
builders of bindings measured.

front: the reference's front page names every public header, the CMake
targets, the pkg-config files, the shared library and the calls a builder
starts with; the README states the tone's level.

man: each manual page renders with `groff -man -ww -z` and `man --warnings -l`
without a word on standard error, carries the version in its header line, and
names every option that its program's --help lists.

Prints "1 passed, 0 failed" or "0 passed, 1 failed" and exits accordingly.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import check, outcome  # noqa: E402

TIMEOUT = 300  # seconds: far more than Doxygen or man takes on a loaded machine


def run_doxygen(doxyfile, output, extra_inputs=()):
    """Doxygen with the build's configuration, its output (and any extra
    inputs) changed: the exit code and what it said."""
    config = "@INCLUDE = %s\nOUTPUT_DIRECTORY = %s\n" % (doxyfile, output)
    if extra_inputs:
        config += "INPUT += %s\n" % " ".join('"%s"' % path for path in extra_inputs)
    done = subprocess.run(["doxygen", "-"], input=config, capture_output=True, text=True, timeout=TIMEOUT)
    return done.returncode, (done.stdout + done.stderr).strip()


def declared_names(header_text):
    """What a C header declares at file level, by kind."""
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    # The C++ part (extern "C" braces, static_asserts) is no declaration of the C interface.
    text = re.sub(r"#ifdef __cplusplus.*?#endif", "", text, flags=re.S)
    names = {"function": set(), "variable": set(), "macro": set(), "record": set(), "field": set(), "type": set()}
    for name in re.findall(r"^#\s*define\s+(\w+)", text, re.M):
        if not re.fullmatch(r"TOLVANE_\w+_H|WIN32_LEAN_AND_MEAN", name):
            names["macro"].add(name)
    # A function's name may follow a calling-convention macro (SB_CDECL); a
    # typedef of a function pointer declares a type, not a function.
    names["function"].update(
        re.findall(r"^(?!typedef\b)(?:static\s+inline\s+)?(?:const\s+)?\w+[\s*]+(?:SB_CDECL\s*)?(\w+)\s*\(",
                   text, re.M))
    names["type"] = set(re.findall(r"^typedef\s+[^;]*?\(\s*SB_CDECL\s*\*\s*(\w+)\s*\)", text, re.M))
    names["variable"].update(re.findall(r"^extern\s+(?!\"C\")[\w\s]+?[\s*](\w+)\s*(?:\[[^\]]*\])?;", text, re.M))
    for record, body in re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}", text, re.S):
        names["record"].add(record)
        names["field"].update(re.findall(r"(\w+)\s*(?:\[[^\]]*\])*\s*;", body))
    return names


def indexed_names(html):
    """The names in the reference's indexes of documented members and records."""
    names = set()
    for page in glob.glob(os.path.join(html, "globals*.html")) + glob.glob(os.path.join(html, "functions*.html")) + \
            [os.path.join(html, "annotated.html")]:
        with open(page, encoding="utf-8") as index:
            page_text = index.read()
        # Member indexes: "<li>NAME()&#160;:&#160;<a ...>file</a>"; records: "<a ...>NAME</a>".
        names.update(re.findall(r"<li>(\w+)(?:\(\))?&#160;:", page_text))
        names.update(re.findall(r'<a class="el" href="struct\w+\.html"[^>]*>(\w+)</a>', page_text))
    return names


def missing_from_reference(headers, html):
    indexed = indexed_names(html)
    missing = []
    for header in headers:
        with open(header, encoding="utf-8") as source:
            for kind, names in declared_names(source.read()).items():
                missing += ["%s %s of %s" % (kind, name, os.path.basename(header))
                            for name in sorted(names) if name not in indexed]
    return missing


def doxyfile_inputs(doxyfile):
    with open(doxyfile, encoding="utf-8") as config:
        text = config.read().replace("\\\n", " ")
    value = re.search(r"^INPUT\s*=(.*)$", text, re.M).group(1)
    return [path for path in re.findall(r'"([^"]+)"', value) if path.endswith(".h")]


GAPS = """/** @file
    A header with gaps. */
#define GAPS_UNDOCUMENTED_MACRO 1
/** A record. */
typedef struct GapsRecord {
    int documented;          /**< it is */
    int undocumented_field;
} GapsRecord;
/** Documented. */
int Gaps_Documented(int x);
int Gaps_UndocumentedFunction(int x);
"""

NO_FILE_COMMENT = """/* A header whose file comment is not a documentation comment. */
/** Documented, but in a file the reference leaves out. */
int NoFile_Function(int x);
"""


def case_reference(args):
    scratch = tempfile.mkdtemp(prefix="tolvane-docs-")
    try:
        headers = doxyfile_inputs(args.doxyfile)
        expected = sorted(os.path.join(args.source, header) for header in args.headers)
        check(sorted(headers) == expected, "the Doxyfile documents the public headers: %s" % headers)
        code, said = run_doxygen(args.doxyfile, os.path.join(scratch, "reference"))
        check(code == 0 and said == "", "Doxygen built the reference without a word (exit code %d):\n%s" %
              (code, said))
        html = os.path.join(scratch, "reference", "html")
        check(os.path.isfile(os.path.join(html, "index.html")), "the reference has its index page")
        missing = missing_from_reference(headers, html)
        check(not missing, "the reference documents every declaration; missing: %s" % missing)
        print("reference: %d headers, every declaration documented" % len(headers))

        # The same checks catch what they are there for.
        gaps, no_file = os.path.join(scratch, "gaps.h"), os.path.join(scratch, "no_file.h")
        with open(gaps, "w") as header:
            header.write(GAPS)
        with open(no_file, "w") as header:
            header.write(NO_FILE_COMMENT)
        code, said = run_doxygen(args.doxyfile, os.path.join(scratch, "gaps"), [gaps, no_file])
        check(code != 0, "Doxygen fails on undocumented declarations (exit code %d)" % code)
        for name in ("GAPS_UNDOCUMENTED_MACRO", "Gaps_UndocumentedFunction", "undocumented_field"):
            check(re.search(r"\b%s\b.* is not documented" % name, said), "Doxygen names %s:\n%s" % (name, said))
        check("Gaps_Documented" not in said, "a documented function goes unmentioned:\n%s" % said)
        missing = missing_from_reference([no_file], os.path.join(scratch, "gaps", "html"))
        check(missing == ["function NoFile_Function of no_file.h"],
              "the index check finds the header without a file comment: %s" % missing)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def options_of_usage(usage):
    """The options a usage text lists: /name= and /switch words, --words."""
    return set(re.findall(r"(?<![\w/])(/[a-z]+=?|/\?|--[a-z]+)", usage))


def case_man(args):
    for entry in args.program:
        name, path = entry.split("=", 1)
        page = os.path.join(args.pages, name + ".1")
        check(os.path.isfile(page), "the manual page %s.1 exists" % name)
        done = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True, timeout=TIMEOUT)
        check(done.returncode == 0 and done.stderr == "",
              "groff renders %s.1 without a warning: %s" % (name, done.stderr))
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, timeout=TIMEOUT,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        check(done.returncode == 0 and done.stderr == "",
              "man renders %s.1 without a warning: %s" % (name, done.stderr))
        rendered = done.stdout
        with open(page, encoding="utf-8") as source:
            header = next(line for line in source if line.startswith(".TH"))
        check('"Tolvane %s"' % args.version in header, "%s.1 is the page of version %s: %s" %
              (name, args.version, header.strip()))
        usage = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=TIMEOUT).stdout
        options = options_of_usage(usage)
        check(len(options) >= 3, "%s --help lists its options: %s" % (name, sorted(options)))
        # In the rendered text hyphens and slashes are as typed; words may be
        # split at a line's end only where roff hyphenates, which \% and the
        # option words' own hyphens prevent.
        absent = sorted(option for option in options if option not in rendered)
        check(not absent, "%s.1 names every option of %s --help; absent: %s" % (name, name, absent))
        print("man: %s.1 renders cleanly and names %d options" % (name, len(options)))


def records_declared(header_text):
    """{record: [field, ...]} of a header, in the order declared."""
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    return {record: re.findall(r"(\w+)\s*(?:\[[^\]]*\])*\s*;", body)
            for record, body in re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}", text, re.S)}


def page_layouts(page_text):
    """{record: {"columns": [...], "size": text, "fields": [(field, {column: (offset, bytes)})]}} of the page."""
    found = {}
    for section in re.split(r"^@section ", page_text, flags=re.M)[1:]:
        record = section.split()[1]
        rows = [line for line in section.splitlines() if line.startswith("|")]
        check(len(rows) >= 2, "the page's table of %s has rows" % record)
        head = [cell.strip() for cell in rows[0].strip("|").split("|")]
        columns = [cell[len("offset "):] for cell in head if cell.startswith("offset ")]
        fields = []
        for row in rows[2:]:
            cells = [cell.strip() for cell in row.strip("|").split("|")]
            numbers = [int(cell) for cell in cells[2:]]
            fields.append((cells[0].strip("`"), {column: (numbers[2 * i], numbers[2 * i + 1])
                                                 for i, column in enumerate(columns)}))
        sizes = dict((column, int(size)) for size, column in re.findall(r"(\d+) bytes, aligned to \d+ \(([^)]+)\)",
                                                                     section))
        found[record] = {"columns": columns, "fields": fields, "sizes": sizes}
    return found


# The figures pinned in the sources: static_assert(offsetof(T, f) == N) and
# UTL_LAYOUT_ASSERT(offsetof(T, f) == N, ...), and the same with sizeof(T).
PINNED = re.compile(r"(?:static_assert|UTL_LAYOUT_ASSERT)\s*\(\s*(offsetof\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)|"
                    r"sizeof\s*\(\s*(\w+)\s*\))\s*==\s*(\d+)\s*[,)]")

# Offsets that depend on the pointer's width, as builders of bindings in two
# other languages measured them with offsetof for 32- and 64-bit programs.
MEASURED = [
    ("SbReceiverOptions", "window_class", 32, 32),
    ("SbReceiverOptions", "on_frames", 40, 48),
    ("SbReceiverOptions", "user", 48, 64),
]


def case_layouts(args):
    with open(args.page, encoding="utf-8") as page:
        layouts = page_layouts(page.read())
    declared = {}
    for header in args.headers:
        with open(os.path.join(args.source, header), encoding="utf-8") as source:
            declared.update(records_declared(source.read()))
    check(declared, "the headers declare records")
    missing = sorted(set(declared) - set(layouts))
    check(not missing, "the page lays out every record of the headers; missing: %s" % missing)
    for record, fields in declared.items():
        check([field for field, _ in layouts[record]["fields"]] == fields,
              "the page gives every field of %s in order: %s" % (record, layouts[record]["fields"]))
        check({"32-bit", "64-bit"} <= set(layouts[record]["columns"]),
              "%s has 32- and 64-bit columns: %s" % (record, layouts[record]["columns"]))
    pinned = 0
    for path in sorted(glob.glob(os.path.join(args.source, "utils", "*")) +
                       glob.glob(os.path.join(args.source, "messaging", "*"))):
        if not path.endswith((".h", ".cpp")):
            continue
        with open(path, encoding="utf-8") as source:
            for _, record, field, sized, value in PINNED.findall(source.read()):
                name = record or sized
                if name not in layouts:
                    continue  # a record of no public header
                for column in layouts[name]["columns"]:
                    if field:
                        at = dict(layouts[name]["fields"])[field][column][0]
                    else:
                        at = layouts[name]["sizes"][column]
                    check(at == int(value), "%s: %s.%s is %s on the page (%s), %s pinned in %s" %
                          (column, name, field or "size", at, column, value, os.path.basename(path)))
                pinned += 1
    check(pinned >= 20, "the page agrees with the figures pinned in the sources: %d of them" % pinned)
    for record, field, at32, at64 in MEASURED:
        offsets = dict(layouts[record]["fields"])[field]
        check((offsets["32-bit"][0], offsets["64-bit"][0]) == (at32, at64),
              "%s.%s at %d (32-bit) and %d (64-bit): the page says %s" % (record, field, at32, at64, offsets))
    print("layouts: %d records, %d pinned figures agree" % (len(declared), pinned))


def case_front(args):
    """The reference's front page and the README name what a builder meets
    first: every public header (the list the build installs), the CMake
    targets the package's config file lists, its pkg-config files, the
    shared library, the callback receiver's calls, the version call and the
    page of layouts; the README the tone's level."""
    with open(os.path.join(args.source, "docs", "mainpage.md"), encoding="utf-8") as page:
        front = page.read()
    with open(os.path.join(args.source, "cmake", "TolvaneConfig.cmake.in"), encoding="utf-8") as config:
        targets = sorted(set(re.findall(r"Tolvane::\w+", config.read())))
    pc_files = sorted(os.path.basename(path)[:-3] for path in glob.glob(os.path.join(args.source, "cmake", "*.pc.in")))
    with open(os.path.join(args.source, "README.md"), encoding="utf-8") as readme:
        readme_text = readme.read()
    cases = [("the front page", front, args.headers + targets + pc_files +
              ["SB_OpenReceiver", "SB_GetVersion", "libtolvane.so.0", "tolvane.dll", "@ref layouts"]),
             ("the README", readme_text, ["RMS 0.7071", "ch0² + ch1² = 1", "full scale"])]
    for what, text, words in cases:
        absent = [word for word in words if word not in text]
        check(not absent, "%s names %s" % (what, absent))
    check(len(targets) >= 4 and len(pc_files) >= 2, "the package's targets and pkg-config files: %s %s"
          % (targets, pc_files))
    print("front: the front page names %d headers, %s and %s" % (len(args.headers), targets, pc_files))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="case", required=True)
    reference = sub.add_parser("reference")
    reference.add_argument("--doxyfile", required=True)
    reference.add_argument("--source", required=True)
    reference.add_argument("headers", nargs="+", help="the public headers, from the source root")
    man = sub.add_parser("man")
    man.add_argument("--pages", required=True)
    man.add_argument("--version", required=True)
    man.add_argument("--program", action="append", required=True, help="NAME=PATH")
    layouts = sub.add_parser("layouts")
    layouts.add_argument("--page", required=True, help="the generated page of record layouts")
    layouts.add_argument("--source", required=True)
    layouts.add_argument("headers", nargs="+", help="the headers whose records it lays out, from the source root")
    front = sub.add_parser("front")
    front.add_argument("--source", required=True)
    front.add_argument("headers", nargs="+", help="the public headers, from the source root")
    args = parser.parse_args()
    return outcome("docs", lambda: {"reference": case_reference, "man": case_man, "layouts": case_layouts,
                                    "front": case_front}[args.case](args))


if __name__ == "__main__":
    sys.exit(main())
