#!/usr/bin/env python3
"""The pictures of a run: scripts/plot of the receiver's report and
scripts/plot-recording of its recording, from a real short stream; and for a bad
or empty report a clear error and no picture.

    pictures_test.py --sender PATH --receiver PATH --scripts DIR
"""

import argparse
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, Failure, check, read_report, wait_exit, wait_for  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install"))
from package_test import Session  # noqa: E402


def png_size(path):
    """Width and height of a PNG picture, from its header."""
    with open(path, "rb") as picture:
        head = picture.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "%s is a PNG picture" % path)
    return struct.unpack(">II", head[16:24])


def run_script(script, arguments):
    return subprocess.run([script] + arguments, capture_output=True, text=True, timeout=GENEROUS * 2)


def pictures_of_a_run(args, session):
    report, take = session.path("report.json"), session.path("take.wav")
    receiver = session.start([args.receiver, "/seconds=7", "/report=" + report, "/wav=" + take], "receiver.out")
    wait_for(lambda: session.window_up("Tolvane receiver"), "the receiver's window")
    sender = session.start([args.sender], "sender.out")
    check(wait_exit(receiver, "the receiver", 7 + GENEROUS) == 0, "the receiver ended with exit code 0")
    check(session.close(sender, "Tolvane") == 0, "the sender ended with exit code 0")
    timeline = read_report(report)["timeline"]
    check(len(timeline["seconds"]) >= 10, "the report holds a time series: %d points" % len(timeline["seconds"]))

    plot = session.path("plot.png")
    done = run_script(os.path.join(args.scripts, "plot"), [report, plot])
    check(done.returncode == 0, "scripts/plot drew the report: %s" % done.stderr)
    width, height = png_size(plot)
    check(width >= 800 and height >= 800, "a page-sized picture: %dx%d" % (width, height))
    # What it drew: a sweep that reached both ends of its band.
    said = done.stdout
    check("tone " in said and " Hz" in said, "scripts/plot says what it drew: %s" % said)
    low, high = [float(v) for v in said.split("tone ")[1].split(" Hz")[0].split(" to ")]
    check(90 <= low <= 200 and 1800 <= high <= 1910, "the tone swept 100 to 1900 Hz: %g to %g" % (low, high))

    spectrogram = session.path("spectrogram.png")
    done = run_script(os.path.join(args.scripts, "plot-recording"), [take, spectrogram])
    check(done.returncode == 0, "scripts/plot-recording drew the recording: %s" % done.stderr)
    width, height = png_size(spectrogram)
    check(width >= 1000 and height >= 400, "a spectrogram of the asked size: %dx%d" % (width, height))


def bad_reports(args, session):
    # The figures every report holds; the plot reads the timeline beside them.
    basic = {"seconds": 1.0, "sample_rate": 22050.0, "channels": 2, "bits_per_sample": 16, "blocks": 3,
             "frames_received": 22050, "frames_consumed": 22050}
    good = {**basic, "timeline": {"seconds": [0, 0.1], "frequency_hz": [None, 1000.0], "fill_level": [0, 1],
                                         "blocks_taken": [0, 1], "blocks_refused": [0, 0]}}
    no_points = json.loads(json.dumps(good))
    for column in no_points["timeline"].values():
        del column[:]
    uneven = json.loads(json.dumps(good))
    uneven["timeline"]["fill_level"].append(3)
    wrong_kind = json.loads(json.dumps(good))
    wrong_kind["timeline"]["fill_level"] = ["a", "b"]
    cases = [
        ("missing.json", None, "cannot be read"),
        ("empty.json", "", "is empty"),
        ("cut.json", '{"seconds": 1.0, "timeline": {', "is not JSON"),
        ("list.json", "[1, 2]", "not a receiver's report"),
        ("old.json", json.dumps(basic), "holds no timeline"),
        ("no_points.json", json.dumps(no_points), "fewer than two points"),
        ("uneven.json", json.dumps(uneven), "different lengths"),
        ("wrong_kind.json", json.dumps(wrong_kind), "wrong kind"),
    ]
    for name, text, reason in cases:
        path = session.path(name)
        if text is not None:
            with open(path, "w") as report:
                report.write(text)
        out = session.path(name + ".png")
        done = run_script(os.path.join(args.scripts, "plot"), [path, out])
        check(done.returncode == 1, "%s: scripts/plot fails (exit code %d)" % (name, done.returncode))
        check(reason in done.stderr and "no picture written" in done.stderr,
              "%s: the error says why (%r): %r" % (name, reason, done.stderr))
        leftovers = [n for n in os.listdir(session.scratch) if n.startswith(name + ".png")]
        check(not leftovers, "%s: no picture: %s" % (name, leftovers))
    with open(session.path("not.wav"), "w") as take:
        take.write("not a recording")
    done = run_script(os.path.join(args.scripts, "plot-recording"), [session.path("not.wav"), session.path("s.png")])
    check(done.returncode == 1 and "no picture written" in done.stderr, "a bad recording: %r" % done.stderr)
    check(not [n for n in os.listdir(session.scratch) if n.startswith("s.png")], "a bad recording: no picture")
    good_path = session.path("good.json")
    with open(good_path, "w") as report:
        json.dump(good, report)
    done = run_script(os.path.join(args.scripts, "plot"), [good_path])
    check(done.returncode == 0 and os.path.exists(session.path("good.png")), "OUT.png defaults beside the report")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sender", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--scripts", required=True)
    args = parser.parse_args()
    session = Session(False)
    try:
        bad_reports(args, session)
        pictures_of_a_run(args, session)
    except Failure as failure:
        print("FAILED:", failure)
        print("pictures: 0 passed, 1 failed")
        return 1
    finally:
        session.finish()
    print("pictures: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
