#!/usr/bin/env python3
"""The scripts a person runs, as that person meets them.

    scripts_test.py reports --scripts DIR
    scripts_test.py outputs --scripts DIR
    scripts_test.py demo --scripts DIR

reports: scripts/summary.py and scripts/plot on damaged and hostile reports
end with one line saying why and exit status 1, never a traceback; figures
the report leaves null are "n/a"; the summary of a run reads as words: a
verdict first, rates steady and over the whole run, what an alarming figure
means.

outputs: scripts/plot and scripts/plot-recording write their pictures through
no name planted beside OUT, refuse an OUT that is a link or not a regular
file, and leave nothing behind when they fail.

left_running: a killed scripts/test and the owner of a sound server leave
nothing running.

demo: scripts/demo (the native build in build/native, which it builds
itself) checks its arguments, keeps its build log in its own folder and ends
with the reason when the build fails, survives Ctrl-C pressed twice with the
receiver's report whole, keeps out a sender left running where its caller's
programs meet, says why under Wine when the receiver shows no window, ends a run of a fraction of a second, and lists only
the pictures it could make.

Prints "1 passed, 0 failed" or "0 passed, 1 failed" and exits accordingly.
"""

import argparse
import glob
import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, Failure, check, outcome, wait_for  # noqa: E402


class Scratch:
    """A folder of the case's own, and fake programs to put first on PATH."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-scripts-")
        self.fakes = os.path.join(self.root, "fake-bin")
        os.mkdir(self.fakes)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, name, content):
        with open(self.path(name), "wb" if isinstance(content, bytes) else "w") as out:
            out.write(content)
        return self.path(name)

    def fake(self, program, script):
        """A program of that name that runs `script` (sh) instead of the real one."""
        path = os.path.join(self.fakes, program)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, 0o755)

    def env(self, **extra):
        return dict(os.environ, PATH=self.fakes + os.pathsep + os.environ["PATH"], **extra)

    def finish(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run(command, env=None, timeout=GENEROUS):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)


def write_wav(path, frames, rate=22050):
    """A 32-bit float stereo WAV of the sweep's shape, as the receiver records."""
    data = b"".join(struct.pack("<ff", math.sin(0.3 * i), math.cos(0.3 * i)) for i in range(frames))
    fmt = struct.pack("<HHIIHH", 3, 2, rate, rate * 8, 8, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def one_line_error(done, what, reason):
    """A script that ended as it should on what it cannot use: exit 1, one
    line on stderr that says why, no traceback."""
    lines = done.stderr.splitlines()
    check(done.returncode == 1, "%s: exit code 1, saw %d (stderr %r)" % (what, done.returncode, done.stderr[-500:]))
    check("Traceback" not in done.stderr, "%s: no traceback: %r" % (what, done.stderr[-500:]))
    check(len(lines) == 1, "%s: one line on stderr, saw %r" % (what, lines[-3:]))
    check(reason in lines[0], "%s: says why (%r): %r" % (what, reason, lines[0]))


# ---- reports

def good_report():
    """The figures of a default run of 12.5 s, as the receiver wrote them."""
    return {
        "seconds": 12.5221181, "sample_rate": 22050, "channels": 2, "bits_per_sample": 16, "blocks": 196,
        "blocks_by_type": {"1": 0, "2": 0, "3": 196}, "blocks_refused": 0, "frames_refused": 0,
        "blocks_per_second": 15.6523041, "blocks_per_second_timeline": [9, 3, 3, 13, 20, 20, 20, 20, 20, 20, 20, 20, 8],
        "queries": 633, "other_messages": 0, "frames_received": 329166, "frames_consumed": 267966,
        "consume_seconds": 12.1475481, "fill_level": 61200, "discontinuities": 0, "amplitude_errors": 0,
        "frequency_out_of_range": 0, "frequency_min_hz": 99.9305398, "frequency_max_hz": 1900.06063,
        "sweep_period_s": 5, "sweeps": 1, "reads": 4939, "timed_reads": 4939, "stamp_blocks_checked": 196,
        "stamp_models": 1, "stamp_blocks_unchecked": 0, "stamp_reads_checked": 4939, "stamp_check_failures": 0,
        "stamp_failures": {"tick": 0, "backlog": 0, "read": 0}, "stamp_first_failure": None,
        "stamp_worst_fraction_frames": 3.63751315e-06,
        "frames_per_tick": {"min": 1069, "median": 1116, "max": 16384},
        "sender_backlog_frames": {"min": 0, "median": 0, "max": 50985},
        "read_time_lead_frames": {"min": 1069, "median": 1117, "max": 59177},
        "latency_s": {"min": -2.62923104, "median": 0.00547958212, "max": 0.0112176292},
        "ring_wait_s": {"min": 0.325034014, "median": 2.89147392, "max": 2.97097506},
        "next_frame_utc": "2026-12-25 15:24:41.887",
        "timeline": {"interval_s": 0.1,
                     "seconds": [0.1, 0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.5],
                     "frequency_hz": [None, 1157.7, 1700.0, 1600.0, 900.0, 120.0, 600.0, 1800.0, 1500.0, 700.0,
                                      110.0, 800.0, 1850.0, 1300.0],
                     "fill_level": [0, 21484, 64000, 65000, 65300, 64500, 64400, 63560, 61300, 61250, 61200, 61280,
                                    61210, 61200],
                     "blocks_taken": [0, 3, 9, 12, 15, 28, 48, 68, 88, 108, 128, 148, 168, 196],
                     "blocks_refused": [0] * 14,
                     "frames_consumed": [0, 3092, 14000, 36000, 58000, 80000, 102000, 124050, 146100, 168150,
                                         190200, 212250, 234300, 267375]},
        "wav_problem": None,
    }


def changed(change):
    """The good report with one change made to a copy of it, as JSON text
    (NaN and Infinity written as Python's json writes them)."""
    report = json.loads(json.dumps(good_report()))
    change(report)
    return json.dumps(report)


def put(path, value):
    """A change that sets report[a][b]... = value, for path "a.b"."""
    def change(report):
        keys = path.split(".")
        for key in keys[:-1]:
            report = report[key]
        report[keys[-1]] = value
    return change


def hostile_reports():
    """(name, text or None for a missing file, what summary.py says, what
    scripts/plot says): both read the report through the package's reader,
    which checks every figure, those the script does not show too."""
    return [
        ("missing", None, "cannot be read", "cannot be read"),
        ("not JSON", '{"seconds": 1.0, "timeline": {', "is not JSON", "is not JSON"),
        ("not UTF-8", b'{"seconds": \xff\xfe}', "is not JSON", "is not JSON"),
        ("nested too deeply", "[" * 100000 + "]" * 100000, "nested too deeply", "nested too deeply"),
        ("a list", "[1, 2]", "not a receiver's report", "not a receiver's report"),
        ("an empty object", "{}", "none of a receiver's figures", "none of a receiver's figures"),
        ("seconds NaN", changed(put("timeline.seconds", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, float("nan")])),
         "out of range in timeline.seconds", "out of range in timeline.seconds"),
        ("fill level Infinity", changed(put("timeline.fill_level", [0] * 13 + [float("inf")])),
         "out of range in timeline.fill_level", "out of range in timeline.fill_level"),
        ("frequency -Infinity", changed(put("timeline.frequency_hz", [float("-inf")] * 14)),
         "out of range in timeline.frequency_hz", "out of range in timeline.frequency_hz"),
        ("seconds negative", changed(put("timeline.seconds", list(range(-5, 9)))),
         "out of range in timeline.seconds", "out of range in timeline.seconds"),
        ("seconds huge", changed(put("timeline.seconds", list(range(13)) + [1e300])),
         "out of range in timeline.seconds", "out of range in timeline.seconds"),
        ("seconds a 400-digit integer", changed(put("timeline.seconds", list(range(13)) + [10 ** 400])),
         "out of range in timeline.seconds", "out of range in timeline.seconds"),
        ("seconds backwards", changed(put("timeline.seconds", list(range(13)) + [2.5])),
         "runs backwards", "runs backwards"),
        ("seconds as texts", changed(put("timeline.seconds", ["0"] * 14)),
         "wrong kind in timeline.seconds", "wrong kind in timeline.seconds"),
        ("counts as booleans", changed(put("timeline.blocks_taken", [True] * 14)),
         "wrong kind in timeline.blocks_taken", "wrong kind in timeline.blocks_taken"),
        ("counts as lists", changed(put("timeline.fill_level", [[1]] * 14)),
         "wrong kind in timeline.fill_level", "wrong kind in timeline.fill_level"),
        ("half a block", changed(put("timeline.blocks_refused", [0.5] * 14)),
         "out of range in timeline.blocks_refused", "out of range in timeline.blocks_refused"),
        ("columns of different lengths", changed(put("timeline.fill_level", [0])),
         "different lengths", "different lengths"),
        ("blocks as a text", changed(put("blocks", "many")), "wrong kind in blocks", "wrong kind in blocks"),
        ("rate NaN", changed(put("sample_rate", float("nan"))), "out of range in sample_rate",
         "out of range in sample_rate"),
        ("channels negative", changed(put("channels", -2)), "out of range in channels", "out of range in channels"),
        ("a spread of texts", changed(put("frames_per_tick.min", "a")),
         "wrong kind in frames_per_tick.min", "wrong kind in frames_per_tick.min"),
        ("a spread that is a number", changed(put("sender_backlog_frames", 5)),
         "wrong kind in sender_backlog_frames", "wrong kind in sender_backlog_frames"),
        ("latency Infinity", changed(put("latency_s.max", float("inf"))), "out of range in latency_s.max",
         "out of range in latency_s.max"),
        ("per second negative", changed(put("blocks_per_second_timeline", [1, -1])),
         "out of range in blocks_per_second_timeline[1]", "out of range in blocks_per_second_timeline[1]"),
        ("failures by kind as a text", changed(put("stamp_failures.read", "x")),
         "wrong kind in stamp_failures.read", "wrong kind in stamp_failures.read"),
        ("a problem that is a number", changed(put("wav_problem", 5)), "wrong kind in wav_problem",
         "wrong kind in wav_problem"),
    ]


def case_reports(args):
    scratch = Scratch()
    try:
        summary, plot = os.path.join(args.scripts, "summary.py"), os.path.join(args.scripts, "plot")
        for name, text, summary_says, plot_says in hostile_reports():
            path = scratch.path(name.replace(" ", "_") + ".json")
            if text is not None:
                scratch.write(os.path.basename(path), text)
            picture = path + ".png"
            for script, says in ((summary, summary_says), (plot, plot_says)):
                done = run([script, path] + ([picture] if script == plot else []))
                what = "%s on a report with %s" % (os.path.basename(script), name)
                if says is None:
                    check(done.returncode == 0 and not done.stderr, "%s: read as usual: %r" % (what, done.stderr))
                else:
                    one_line_error(done, what, says)
            check(os.path.exists(picture) == (plot_says is None), "%s: a picture only of a good report" % name)
            if os.path.exists(picture):
                os.unlink(picture)
            check(not [n for n in os.listdir(scratch.root) if n.startswith(".")], "%s: nothing left behind" % name)
        done = run([summary])
        one_line_error(done, "summary.py without a report", "name one report")

        # Figures the receiver writes as null (spreads with nothing in them, a
        # tone never locked): "n/a", and the rest as usual.
        report = good_report()
        for key in ("frames_per_tick", "sender_backlog_frames", "read_time_lead_frames", "latency_s", "ring_wait_s",
                    "frequency_min_hz", "frequency_max_hz", "sweep_period_s", "stamp_check_failures", "blocks"):
            report[key] = None
        nulls = scratch.write("nulls.json", json.dumps(report))
        done = run([summary, nulls])
        check(done.returncode == 0 and not done.stderr, "null figures: summary.py reads them: %r" % done.stderr)
        for label in ("frames per tick", "sender's backlog", "read time", "reads", "ring wait"):
            row = [line for line in done.stdout.splitlines() if line.strip().startswith(label)]
            check(row and row[0].split(label, 1)[1].strip() == "n/a", "null %s: n/a: %r" % (label, row))
        check(re.search(r"^cannot tell whether the run was good: 0 refused, 0 breaks in the tone, n/a stamp failures",
                        done.stdout), "null figures: the verdict says what it cannot tell: %r" % done.stdout[:200])
        done = run([plot, nulls, scratch.path("nulls.png")])
        check(done.returncode == 0, "null figures: scripts/plot draws the report: %r" % done.stderr)
        words_of_a_run(scratch, summary)
    finally:
        scratch.finish()
    return 0


def words_of_a_run(scratch, summary):
    """What a newcomer reads: a verdict first, steady and whole-run rates,
    plain words with units, an explanation beside the alarming figures."""
    def said(report, name, folder=None):
        path = os.path.join(folder or scratch.root, name.replace(" ", "_") + ".json")
        with open(path, "w") as out:
            json.dump(report, out)
        done = run([summary, path])
        check(done.returncode == 0 and not done.stderr, "%s: summary.py reads it: %r" % (name, done.stderr))
        lines = done.stdout.splitlines()
        # Only the report's path, on a line of its own, may be wider: a path is never wrapped.
        long = [line for line in lines if len(line) > 100 and line != "  %s:" % path]
        check(not long, "%s: lines a terminal shows whole: %r" % (name, long))
        check(path in done.stdout, "%s: the report's path is named whole: %r" % (name, lines[:3]))
        names = re.findall(r"\b(?:SB|UTL)_\w+", done.stdout)
        check(not names, "%s: frames and times in words, no function names: %s" % (name, names))
        return lines, " ".join(line.strip() for line in lines)

    # A report in a folder of any length reads the same (TMPDIR may be long).
    for length in (20, 80, 99, 100, 101, 200):
        folder = scratch.root
        while len(folder) < length:
            folder = os.path.join(folder, "f" * max(min(length - len(folder) - 1, 200), 1))
        os.makedirs(folder, exist_ok=True)
        said(good_report(), "report", folder)

    lines, text = said(good_report(), "default run")
    check(lines[0] == "good run: 0 refused, 0 breaks in the tone, 0 stamp failures",
          "the summary starts with its verdict: %r" % lines[0])
    for words in ("22050 samples a second, 2 channels, 16 bits a sample, for 12.5 s",
                  "196: 20.0 a second steady, 15.7 over the whole run",  # 196 blocks in 12.5 s
                  "what this means: the whole run counts its start",
                  "22050 frames a second steady, 22059 over the whole run",
                  "0 failures in 196 blocks and 4939 reads",
                  "50.7 ms (1117 frames) ahead of its own time",
                  "frames were read 5.5 ms after the time the receiver gave them",
                  "from 2629.2 ms before to 11.2 ms after",
                  "frames waited 2891.5 ms in the ring",
                  "what this means: the sender keeps the ring (65535 frames) nearly full, so at 22050 samples a "
                  "second a frame waits about 3.0 s in it"):
        check(words in text, "the summary says %r: %s" % (words, text))

    short = good_report()
    short.update(seconds=6.3, blocks_per_second_timeline=[9, 3, 3, 14, 20, 20, 6], blocks=75)
    short["latency_s"]["median"] = -0.2355
    _, text = said(short, "a short run")
    for words in ("75: steady rate n/a (a stream of 10 s or more has one), 11.9 over the whole run",
                  "a stream of 10 s or more shows the steady rate",
                  "frames were read 235.5 ms before the time the receiver gave them"):
        check(words in text, "a short run: the summary says %r: %s" % (words, text))

    stopped_first = good_report()  # the receiver ran on for 5 s after the sender ended
    stopped_first.update(seconds=17.5, blocks_per_second_timeline=good_report()["blocks_per_second_timeline"] + [0] * 5)
    _, text = said(stopped_first, "a sender that stopped first")
    check("196: 20.0 a second steady, 11.2 over the whole run" in text,
          "the steady rate is the stream's, not the seconds without it: %s" % text)

    # Stretches without blocks are marked and left out of the steady rates.
    # Each row: the blocks of each second, and what the summary says.
    steady = [20] * 10
    for name, per_second, words in (
            ("a pause of 2 s", [9, 3, 3, 13] + steady[:4] + [6, 0, 0, 6] + steady + [8],
             ("20.0 a second steady", "none for 2 seconds from 9 s to 11 s (the sender paused")),
            ("two pauses", [9, 3, 3, 13] + steady[:3] + [6, 0, 6] + steady[:3] + [2, 0, 0, 0, 5] + steady + [8],
             ("20.0 a second steady", "none for 1 second from 8 s to 9 s", "none for 3 seconds from 14 s to 17 s")),
            ("a sender that came late", [0, 0, 0, 9, 3, 3, 13] + steady + [8],
             ("20.0 a second steady", "none in the first 3 seconds (no sender yet)")),
            ("a sender that stopped first", [9, 3, 3, 13] + steady + [8, 0, 0, 0, 0, 0],
             ("20.0 a second steady", "none in the last 5 seconds (the sender had ended)"))):
        report = good_report()
        report.update(blocks_per_second_timeline=per_second, seconds=len(per_second) - 0.5, blocks=sum(per_second))
        _, text = said(report, name)
        for word in words:
            check(word in text, "%s: the summary says %r: %s" % (name, word, text))
    _, text = said(good_report(), "a run without a pause")
    check("without blocks" not in text, "no stretch marked where there was none: %s" % text)

    mono_refused = good_report()
    mono_refused.update(sample_rate=8000, channels=1, blocks=140, blocks_refused=4, frames_refused=32768,
                        blocks_per_second_timeline=[7] * 20, seconds=20.0)
    mono_refused["timeline"]["seconds"][-1] = 20.0
    mono_refused["ring_wait_s"] = {"min": 0.001, "median": 0.01, "max": 0.02}
    lines, text = said(mono_refused, "refusals at 8000")
    check(lines[0] == "problems in this run: 4 refused (32768 frames lost), 0 breaks in the tone, 0 stamp failures",
          "the verdict says what went wrong: %r" % lines[0])
    check("1 channel," in text and "1 channels" not in text, "one channel, not one channels: %s" % text)
    check("136: 7.0 a second steady, 6.8 over the whole run" in text, "steady beside the whole run: %s" % text)
    check("at 8000 samples a second a full block (8192 frames) outgrows what the consumer frees" in text,
          "the refusals explained: %s" % text)
    check("nearly full" not in text, "no word about a full ring that was not full: %s" % text)


# ---- outputs

def picture_makers(args, scratch):
    """(name, command for OUT) of both scripts, on a report and a recording that draw."""
    report = scratch.write("report.json", json.dumps(good_report()))
    take = scratch.path("take.wav")
    write_wav(take, 22050)
    return [("scripts/plot", lambda out: [os.path.join(args.scripts, "plot"), report, out]),
            ("scripts/plot-recording", lambda out: [os.path.join(args.scripts, "plot-recording"), take, out])]


def is_png(path):
    with open(path, "rb") as picture:
        return picture.read(8) == b"\x89PNG\r\n\x1a\n"


def png_text(path):
    """The picture's text chunks (tEXt), as a dict."""
    with open(path, "rb") as picture:
        data = picture.read()
    found, at = {}, 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"tEXt":
            key, _, value = data[at + 8:at + 8 + length].partition(b"\0")
            found[key.decode("latin-1")] = value.decode("latin-1")
        at += 12 + length
    return found


def labels_as_typed(args, scratch):
    """The spectrogram's labels are drawn as typed: sox draws the picture
    alone (its own font draws "." as a raised dot), with no text of its own.
    Each row: a recording's name, with dots in it."""
    log = scratch.path("sox-arguments")
    scratch.fake("sox", 'printf "%%s\\n" "$@" >>%s; exec /usr/bin/sox "$@"' % log)
    try:
        for name in ("take.wav", "t.a.k.e.wav", "take 1.5.wav"):
            take = scratch.path(name)
            write_wav(take, 22050)
            out = scratch.path("labels.png")
            if os.path.exists(log):
                os.unlink(log)
            done = run([os.path.join(args.scripts, "plot-recording"), take, out], env=scratch.env())
            check(done.returncode == 0 and is_png(out), "%s: drawn: %r" % (name, done.stderr))
            with open(log) as said:
                arguments = said.read().splitlines()
            check("spectrogram" in arguments and "-r" in arguments and "-t" not in arguments and
                  "-c" not in arguments, "%s: sox draws no label: %s" % (name, arguments))
            title = png_text(out).get("Title")
            check(title == name + ": channel 0", "%s: the label as typed: %r" % (name, title))
    finally:
        os.unlink(os.path.join(scratch.fakes, "sox"))


def case_outputs(args):
    scratch = Scratch()
    try:
        mask = os.umask(0)
        os.umask(mask)
        for name, command in picture_makers(args, scratch):
            # Names another user could plant in a shared folder: the name the
            # scripts once made their picture under, and the picture's own.
            for planted in ("OUT.partial.png", "OUT"):
                folder = tempfile.mkdtemp(dir=scratch.root)
                victim = os.path.join(folder, "victim")
                with open(victim, "w") as out:
                    out.write("someone else's")
                os.chmod(victim, 0o600)
                out = os.path.join(folder, "picture.png")
                link = os.path.join(folder, planted.replace("OUT", "picture.png"))
                os.symlink(victim, link)
                done = run(command(out))
                what = "%s with a link at %s" % (name, planted)
                with open(victim, "rb") as kept:
                    check(kept.read() == b"someone else's", "%s: the linked file is untouched" % what)
                if planted == "OUT":
                    one_line_error(done, what, "is a symbolic link; it is left as it is")
                    check(os.readlink(out) == victim, "%s: the link stays" % what)
                else:
                    check(done.returncode == 0, "%s: drawn (%r)" % (what, done.stderr))
                    check(is_png(out) and not os.path.islink(out), "%s: the picture is a file of its own" % what)
                    mode = stat.S_IMODE(os.stat(out).st_mode)
                    check(mode == 0o666 & ~mask, "%s: the picture's mode %o, as a new file's" % (what, mode))
                left = sorted(set(os.listdir(folder)) - {"victim", "picture.png", os.path.basename(link)})
                check(not left, "%s: nothing left behind: %s" % (what, left))
            folder = tempfile.mkdtemp(dir=scratch.root)
            out = os.path.join(folder, "picture.png")
            os.mkdir(out)
            one_line_error(run(command(out)), name + " at a folder", "is not a regular file; it is left as it is")
            check(os.listdir(out) == [] and os.listdir(folder) == ["picture.png"], name + " at a folder: untouched")
            one_line_error(run(command(os.path.join(scratch.root, "no-folder", "p.png"))), name + " in no folder",
                           "cannot write")

        labels_as_typed(args, scratch)

        # sox crashes on some very short recordings: said, and nothing left.
        take = scratch.path("short.wav")
        write_wav(take, 3087)
        folder = tempfile.mkdtemp(dir=scratch.root)
        out = os.path.join(folder, "s.png")
        done = run([os.path.join(args.scripts, "plot-recording"), take, out])
        if done.returncode == 0:
            check(is_png(out), "a short recording drawn: a picture")
        else:
            one_line_error(done, "a short recording that sox cannot draw", "no picture written")
        check(os.listdir(folder) == (["s.png"] if done.returncode == 0 else []), "a short recording: no leftovers")
        scratch.fake("sox", "kill -SEGV $$")
        done = run([os.path.join(args.scripts, "plot-recording"), scratch.path("take.wav"), out], env=scratch.env())
        one_line_error(done, "a sox that crashes", "sox crashed (signal 11")
        check(os.listdir(folder) == [], "a sox that crashes: no picture, nothing left")
    finally:
        scratch.finish()
    return 0


# ---- left running

def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def case_left_running(args):
    """What a run leaves running when it is killed (SIGKILL, no cleanup of
    its own): nothing. scripts/test, with fake build tools whose test run
    starts processes of every kind; the private sound server, whichever way
    its owner ends."""
    scratch = Scratch()
    left = []
    try:
        # Each row: how the fake test run starts a process that outlives it.
        ways = (("a child", "sleep 600 &"),
                ("a process in a session of its own", "setsid sleep 600 &"),
                ("a process that ignores close requests", "sh -c 'trap \"\" INT TERM HUP; sleep 600' &"))
        pids_file = scratch.path("pids")
        scratch.fake("cmake", "exit 0")
        # Every package counts as installed: the run never meets the machine's dpkg.
        scratch.fake("dpkg-query", "printf 'install ok installed'")
        scratch.fake("ctest", "\n".join(['mktemp -d "${TMPDIR:-/tmp}/a-test.XXXXXX"'] +
                                        ["%s\necho $! >>%s" % (way, pids_file) for _, way in ways] +
                                        ["echo ready >>%s" % pids_file, "sleep 600"]))
        with open(scratch.path("test.out"), "wb") as said:
            run_of_tests = subprocess.Popen([os.path.join(args.scripts, "test"), "quick"],
                                            env=scratch.env(TMPDIR=scratch.root, TOLVANE_JOBS="2"),
                                            stdin=subprocess.DEVNULL, stdout=said, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        started = lambda: os.path.exists(pids_file) and "ready" in open(pids_file).read()  # noqa: E731
        wait_for(lambda: started() or run_of_tests.poll() is not None, "the fake test run to start")
        with open(scratch.path("test.out"), errors="replace") as said:
            check(started(), "scripts/test ran the fake ctest (exit code %s): %r"
                  % (run_of_tests.returncode, said.read()[-600:]))
        with open(pids_file) as pids:
            left = [int(line) for line in pids.read().split() if line.isdigit()]
        left.append(run_of_tests.pid)
        os.kill(run_of_tests.pid, signal.SIGKILL)
        run_of_tests.wait()
        try:
            wait_for(lambda: not any(alive(pid) for pid in left[:-1]), "the killed run's processes to end")
        except Failure:
            pass
        for (name, _), pid in zip(ways, left):
            check(not alive(pid), "a killed scripts/test leaves nothing running: %s (%d) still runs" % (name, pid))
        wait_for(lambda: not glob.glob(scratch.path("tolvane-test.*")), "the killed run's folder to go")
        check(not glob.glob(scratch.path("a-test.*")), "a killed run leaves no folder of its tests in TMPDIR")

        # The sound server, by the ways its owner ends.
        sys.path.insert(0, args.scripts)
        owner_code = ("import os, signal, sys; sys.path.insert(0, %r); from sound_server import SoundServer; "
                      "server = SoundServer(22050); print(server.pid, flush=True); sys.stdin.read(); %s")
        for name, end in (("stops it", "server.stop()"), ("exits without stopping it", "os._exit(0)"),
                          ("is killed", "os.kill(os.getpid(), signal.SIGKILL)")):
            owner = subprocess.Popen([sys.executable, "-c", owner_code % (args.scripts, end)],
                                     env=scratch.env(TMPDIR=scratch.root), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            line = owner.stdout.readline()
            check(line.strip().isdigit(), "an owner that %s: the server started: %r" % (name, line))
            server = int(line)
            left.append(server)
            check(alive(server), "an owner that %s: the server runs while its owner does" % name)
            owner.stdin.close()
            owner.wait(timeout=GENEROUS)
            try:
                wait_for(lambda: not alive(server), "the server to end")
            except Failure:
                pass
            check(not alive(server), "an owner that %s: its sound server ends with it" % name)
    finally:
        for pid in left:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        scratch.finish()
    return 0


# ---- demo

class Demo:
    """scripts/demo in a session of its own (so that the test can press
    Ctrl-C as a terminal does, to the whole foreground group), its programs
    meeting in a socket directory of the case's own."""

    def __init__(self, args, scratch, options, env=None):
        self.env = env or scratch.env()
        self.env["TOLVANE_WIN32_DIR"] = tempfile.mkdtemp(prefix="tvs.", dir="/tmp")
        self.env["TMPDIR"] = scratch.root
        self.process = subprocess.Popen([os.path.join(args.scripts, "demo")] + options, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True)

    def wait_for_line(self, words):
        """Reads the demo's standard output up to the line with `words`."""
        seen = []
        until = time.monotonic() + 2 * GENEROUS
        while time.monotonic() < until:
            line = self.process.stdout.readline()
            if not line:
                break
            seen.append(line)
            if words in line:
                return "".join(seen)
        raise Failure("the demo never said %r: %r" % (words, "".join(seen)[-500:]))

    def blocks_sent(self):
        """The most blocks the sender's status lines have counted, in the run's folder."""
        counts = [0]
        for path in glob.glob(os.path.join(self.env["TMPDIR"], "tolvane-demo.*", "sender.out")):
            with open(path, "rb") as output:
                counts += [int(count) for count in re.findall(rb"TxCount=(\d+)", output.read())]
        return max(counts)

    def press_ctrl_c(self):
        os.killpg(self.process.pid, signal.SIGINT)

    def finish(self, deadline=3 * GENEROUS):
        try:
            out, err = self.process.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise Failure("the demo did not end")
        finally:
            # Whatever is left of a demo that did not end (in its group).
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
            shutil.rmtree(self.env["TOLVANE_WIN32_DIR"], ignore_errors=True)
        return self.process.returncode, out, err


def case_demo(args):
    scratch = Scratch()
    try:
        # Arguments it cannot use: one line, and no run.
        for options in (["--seconds"], ["--seconds", "0"], ["--seconds", "abc"], ["--seconds", "-1"],
                        ["--seconds", "0.0"], ["--minutes", "3"]):
            code, _, err = Demo(args, scratch, options).finish(GENEROUS)
            what = "scripts/demo " + " ".join(options)
            check(code == 2, "%s: exit code 2, saw %d" % (what, code))
            lines = err.splitlines()
            check(len(lines) == 1 and lines[0].startswith("demo: ") and options[0] in lines[0] and
                  not re.search(r"line \d+", lines[0]), "%s: one plain line: %r" % (what, err))

        demo_build_fails(args, scratch)
        demo_ctrl_c_twice(args, scratch)
        demo_stray_sender(args, scratch)
        demo_wine_without_a_window(args, scratch)
        demo_short_run(args, scratch)
    finally:
        scratch.finish()
    return 0


def demo_build_fails(args, scratch):
    """The build's log lies in the run's own folder (once a fixed name in
    /tmp, written through any link planted there), and a failed build ends
    the demo with its reason: nothing runs."""
    scratch.fake("cmake", "echo 'CMake Error: the compiler is broken today' >&2; exit 1")
    try:
        code, out, err = Demo(args, scratch, ["--seconds", "1"]).finish(GENEROUS)
    finally:
        os.unlink(os.path.join(scratch.fakes, "cmake"))
    check(code == 1, "a failed build: exit code 1, saw %d" % code)
    check("the compiler is broken today" in err, "a failed build: its reason is shown: %r" % err)
    log = re.search(r"the log: (\S+)", err)
    check(log and os.path.dirname(os.path.dirname(log.group(1))) == scratch.root and os.path.isfile(log.group(1)),
          "a failed build: the log is in the run's own folder: %r" % err)
    check("streaming" not in out, "a failed build: nothing ran: %r" % out)


def demo_ctrl_c_twice(args, scratch):
    """Ctrl-C pressed twice in quick succession reaches the demo's process
    group, not the receiver: the run ends early and the report is whole."""
    demo = Demo(args, scratch, ["--seconds", str(int(3 * GENEROUS))])
    demo.wait_for_line("streaming for")
    wait_for(lambda: demo.blocks_sent() >= 5, "the demo's sender to send five blocks")
    demo.press_ctrl_c()
    time.sleep(0.001)
    demo.press_ctrl_c()
    code, out, err = demo.finish()
    check("wrote no report" not in err and "The receiver's figures" in out,
          "the receiver's report survived two Ctrl-C (exit code %d): %r" % (code, err[-500:]))
    report = re.search(r"The receiver's figures(?: \(|, from\n  )(\S+?)\)?:$", out, re.M).group(1)
    with open(report) as whole:
        figures = json.load(whole)
    check(figures["blocks"] > 0, "the report has the run: %d blocks" % figures["blocks"])
    check("Ctrl-C: ending the run" in out, "Ctrl-C ends the run: %r" % out[-500:])


def demo_stray_sender(args, scratch):
    """A sender left running in the place where programs of the demo's
    environment meet (its TOLVANE_WIN32_DIR) never finds the demo's
    receiver: the demo's programs meet in a window directory of the run's
    own, and its stream stays whole."""
    demo = Demo(args, scratch, ["--seconds", "4"])
    stray = None
    try:
        demo.wait_for_line("streaming for")
        sender = os.path.join(os.path.dirname(os.path.abspath(args.scripts)), "build", "native", "sender", "tolvane")
        stray_out = scratch.path("stray-sender.out")
        with open(stray_out, "wb") as out:
            stray = subprocess.Popen([sender], env=demo.env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
        code, out, err = demo.finish()
    finally:
        if stray is not None:
            sys.path.insert(0, args.scripts)
            from sound_server import interrupt
            interrupt(stray)
    with open(stray_out, "rb") as said:
        stray_said = said.read().decode(errors="replace")
    check("Can't find window" in stray_said and "BufSpace=" not in stray_said,
          "the stray sender never found the demo's receiver: %r" % stray_said[-300:])
    check(code == 0 and "good run: 0 refused, 0 breaks in the tone, 0 stamp failures" in out,
          "the demo's stream is its sender's alone (exit code %d): %r" % (code, out[-800:]))


def demo_wine_without_a_window(args, scratch):
    """Under Wine, a receiver whose window never appears is said with what
    is known: how it ended and what it printed. Wine, its server and the
    build are fakes; the display is an Xvfb of the demo's own. Each row: what
    the fake wine prints, its exit code, and the words expected."""
    template = scratch.path("template-prefix")
    os.makedirs(os.path.join(template, "drive_c", "windows", "syswow64"), exist_ok=True)
    scratch.write(os.path.join("template-prefix", "system.reg"), "WINE REGISTRY Version 2\n")
    scratch.fake("cmake", "exit 0")
    scratch.fake("wineserver", "exit 0")
    try:
        for printed, code, words in (("err: cannot start the program", 3,
                                      ("the receiver ended with exit code 3 before its window",
                                       "its output:", "  err: cannot start the program")),
                                     ("", 53, ("the receiver ended with exit code 53 before its window",
                                               "it printed nothing"))):
            scratch.fake("wine", ("echo '%s'; " % printed if printed else "") + "exit %d" % code)
            env = scratch.env(WINEPREFIX=template)
            env.pop("DISPLAY", None)
            done_code, _, err = Demo(args, scratch, ["--wine64", "--seconds", "1"], env).finish()
            check(done_code == 1, "no window (wine ends with %d): exit code 1, saw %d" % (code, done_code))
            for word in words:
                check(word in err, "no window (wine ends with %d): says %r: %r" % (code, word, err))
            check(not glob.glob(os.path.join(scratch.root, "tolvane-demo.*", "prefix")),
                  "the run's own prefix is removed")
    finally:
        for fake in ("cmake", "wineserver", "wine"):
            os.unlink(os.path.join(scratch.fakes, fake))


def demo_short_run(args, scratch):
    """A run of a fifth of a second ends (the sender ended once it is up),
    and a picture that cannot be made is said, not listed."""
    scratch.fake("sox", "kill -SEGV $$")
    try:
        code, out, err = Demo(args, scratch, ["--seconds", "0.2"]).finish()
    finally:
        os.unlink(os.path.join(scratch.fakes, "sox"))
    check("The receiver's figures" in out, "a short run: the summary (exit code %d): %r" % (code, err[-500:]))
    check(re.search(r"spectrogram\.png could not be made: .*sox crashed \(signal 11", err),
          "a short run: the spectrogram's absence is said, with why: %r" % err)
    listed = re.findall(r"^  (\S+\.png)$", out, re.M)
    check(not any(p.endswith("spectrogram.png") for p in listed), "the missing picture is not listed: %s" % listed)
    for picture in listed:
        check(os.path.isfile(picture), "a listed picture exists: " + picture)
    if not listed:
        check("plot.png could not be made" in err, "the plot is listed or said missing: %r" % err)
    check(code == 1, "a run with a picture missing: exit code 1, saw %d" % code)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=("reports", "outputs", "left_running", "demo"))
    parser.add_argument("--scripts", required=True)
    args = parser.parse_args()
    case = {"reports": case_reports, "outputs": case_outputs, "left_running": case_left_running,
            "demo": case_demo}[args.case]
    return outcome("scripts", lambda: case(args))


if __name__ == "__main__":
    sys.exit(main())
