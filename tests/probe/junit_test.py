#!/usr/bin/env python3
"""tolvane-probe /junit=FILE as a CI system reads it.

    junit_test.py --probe PATH --planted PATH --receiver PATH [--wine]

The probe runs against the reference receiver (consuming, so that some rows
are skipped) and against each planted receiver (tests/probe/planted_receivers.h)
in a process of its own, with /junit= and /report= at once. Each JUnit file
must parse, carry the attributes that the JUnit schema requires, hold one test
case per row of the JSON report in its order (the same rows in every run), with
a failure for each failed row (expected and seen in the message), a skipped
element with its reason for each skipped row and each case's own time, and the
planted faults must fail exactly the rows that catch them.
"""

import argparse
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, Failure, check, find_windows, outcome, wait_exit, wait_for  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install"))
from package_test import Session  # noqa: E402

ADD_UP = "reports free space and fill level that add up to 65535"
MOVES = "reports free space and fill level that move with a block"
HUGE_BLOCK = "refuses a block of more than 65535 frames, after its wait for room"

# Receiver, what it is started with, the rows that must fail and whether no
# other may (not: at least these, as a dying receiver fails what follows its
# death too).
CASES = [
    ("reference", None, set(), True),
    ("none", ["none"], set(), True),
    ("fill-level-for-free-space", ["fill-level-for-free-space"], {ADD_UP, MOVES}, True),
    ("swaps-free-space-and-fill-level", ["swaps-free-space-and-fill-level"], {MOVES}, True),
    ("answers-one-short consuming", ["answers-one-short", "consuming"], {ADD_UP}, False),
    ("stores-trailing-bytes", ["stores-trailing-bytes"], {"ignores bytes that do not fill a frame"}, True),
    ("dies-on-short-messages", ["dies-on-short-messages"], {"still answers a query after all of these"}, False),
    # No answer is not an answer of 0: its rows fail, and those after them
    # are skipped (the last row asks once more).
    ("never-answers", ["never-answers"], {"answers that it is there", "still answers a query after all of these"},
     True),
]

DATETIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$")  # xs:dateTime without a zone, as the schema has it
DECIMAL = re.compile(r"^\d+(\.\d+)?$")


def require(element, names):
    for name in names:
        check(name in element.attrib, "<%s> has the required attribute %s" % (element.tag, name))


def check_junit(path, report, expect_failed, exact):
    tree = ElementTree.parse(path)  # raises on anything that is not well-formed XML
    root = tree.getroot()
    check(root.tag == "testsuites", "the root is <testsuites>, not <%s>" % root.tag)
    suites = root.findall("testsuite")
    check(len(suites) == 1, "one <testsuite>")
    suite = suites[0]
    require(suite, ("name", "tests", "failures", "errors", "time", "timestamp", "hostname", "id", "package"))
    check(DATETIME.match(suite.get("timestamp")), "the timestamp is an xs:dateTime: " + suite.get("timestamp"))
    cases = suite.findall("testcase")
    rows = report["checks"]
    check(len(cases) == len(rows) == int(suite.get("tests")) == int(root.get("tests")),
          "a test case per row: %d cases, %d rows, tests=%s" % (len(cases), len(rows), suite.get("tests")))
    names = [case.get("name") for case in cases]
    check(len(set(names)) == len(names), "the test cases' names are unique")
    failures, skipped = 0, 0
    check(DECIMAL.match(suite.get("time")), "the suite's time is a number")
    check(sum(float(case.get("time")) for case in cases) <= float(suite.get("time")) + 0.001 * len(cases),
          "the cases' times add up to no more than the suite's")
    for case, row in zip(cases, rows):
        require(case, ("name", "classname", "time"))
        check(DECIMAL.match(case.get("time")), "time is a number")
        check("seconds" in row and abs(float(case.get("time")) - row["seconds"]) < 0.001,
              "the case's time is its row's: %s" % case.get("time"))
        if row["behaviour"] == HUGE_BLOCK and row["result"] == "pass":
            check(float(case.get("time")) >= 0.4, "the case that waits 500 ms for room takes its time: %s s"
                  % case.get("time"))
        check(case.get("name").startswith(row["behaviour"]), "case %r is row %r" % (case.get("name"),
                                                                                  row["behaviour"]))
        failure, skip = case.find("failure"), case.find("skipped")
        if row["result"] == "FAIL":
            failures += 1
            check(failure is not None and skip is None, "the failed row %r is a failure" % row["behaviour"])
            require(failure, ("message", "type"))
            message = failure.get("message")
            check(row["expected"] in message and row["seen"] in message,
                  "the failure says expected %r and seen %r: %r" % (row["expected"], row["seen"], message))
        elif row["result"] == "skipped":
            skipped += 1
            check(skip is not None and failure is None, "the skipped row %r is skipped" % row["behaviour"])
            check(skip.get("message", "").startswith("not run: "), "the skipped row %r says why: %r"
                  % (row["behaviour"], skip.get("message")))
        else:
            check(failure is None and skip is None, "the %s row %r passes" % (row["result"], row["behaviour"]))
    check(failures == int(suite.get("failures")) == report["failed"], "failures=%s counts the failed rows (%d)"
          % (suite.get("failures"), failures))
    check(skipped == int(suite.get("skipped", "0")), "skipped=%s counts the skipped rows (%d)"
          % (suite.get("skipped"), skipped))
    failed = {case.get("name").split(" [")[0] for case in cases if case.find("failure") is not None}
    if exact:
        check(failed == expect_failed, "failed exactly %s, saw %s" % (sorted(expect_failed), sorted(failed)))
    else:
        check(expect_failed <= failed, "failed at least %s, saw %s" % (sorted(expect_failed), sorted(failed)))
    return failures, skipped


def probe_one(args, name, planted, expect_failed, exact):
    session = Session(args.wine)
    try:
        if planted is None:
            title = "Tolvane receiver"
            class_name = "TQuenrith"
            receiver = session.start([args.receiver], "receiver.out")
        else:
            class_name = "TvPlanted" + str(len(name))
            title = class_name
            receiver = session.start([args.planted, planted[0], class_name] + planted[1:], "planted.out")
        if args.wine:
            wait_for(lambda: bool(find_windows("^%s$" % title)), "the receiver's window")
        else:
            prefix = "c" + class_name.encode().hex() + "."
            wait_for(lambda: any(n.startswith(prefix) for n in os.listdir(session.env["TOLVANE_WIN32_DIR"])),
                     "the receiver's window")
        junit, report_path = session.path("probe.xml"), session.path("probe.json")
        as_program = (lambda p: "Z:" + p.replace("/", "\\")) if args.wine else (lambda p: p)
        code = wait_exit(session.start([args.probe, "/class=" + class_name, "/junit=" + as_program(junit),
                                        "/report=" + as_program(report_path)], "probe.out"),
                         "the probe", 2 * GENEROUS)
        check(code == (0 if not expect_failed else 1), "%s: the probe's exit code %d" % (name, code))
        with open(report_path, encoding="utf-8") as report_file:
            report = json.load(report_file)
        failures, skipped = check_junit(junit, report, expect_failed, exact)
        print("%s: %d test cases, %d failures, %d skipped" % (name, len(report["checks"]), failures, skipped))
        if planted is None:
            check(skipped > 0, "the consuming reference receiver has skipped rows")
        return len(report["checks"])
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    finally:
        session.finish()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--planted", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--wine", action="store_true")
    args = parser.parse_args()

    def case():
        counts = {}
        for name, planted, expect_failed, exact in CASES:
            try:
                counts[name] = probe_one(args, name, planted, expect_failed, exact)
            except Failure as failure:
                raise Failure("%s: %s" % (name, failure))
        check(len(set(counts.values())) == 1, "every run has the same rows: %s" % counts)

    return outcome("junit", case)

if __name__ == "__main__":
    sys.exit(main())
