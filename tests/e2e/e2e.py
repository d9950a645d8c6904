#!/usr/bin/env python3
"""End-to-end runs of the sender and the reference receiver as two processes.

    e2e.py CASE --sender PATH --receiver PATH [--probe PATH] [--wine] [--artifacts DIR]
               [--peer32 PATH --peer64 PATH]

Natively the two programs meet through a socket directory of this run's own
(TOLVANE_WIN32_DIR); under Wine (--wine: Windows executables, DISPLAY and
WINEPREFIX set by the caller) through the window manager of the prefix, so
Wine cases must not run beside each other. Every wait is for a condition with
a generous deadline; the checks are on what happened, never on how fast.
Prints "1 passed, 0 failed" or "0 passed, 1 failed" and exits accordingly.
"""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

GENEROUS = 60.0  # seconds: the longest any condition may take on a loaded machine


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(condition, what, deadline=GENEROUS):
    until = time.monotonic() + deadline
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


class Run:
    """One case: its scratch directory, its processes, and how to reach them."""

    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.env = dict(os.environ)
        if not args.wine:
            self.env["TOLVANE_WIN32_DIR"] = tempfile.mkdtemp(prefix="tve.", dir="/tmp")
        self.processes = []

    def path(self, name):
        return os.path.join(self.scratch, name)

    def program_path(self, path):
        """A file path as the program sees it (Wine maps the root to Z:)."""
        return "Z:" + path.replace("/", "\\") if self.args.wine else path

    def start(self, program, options, output_name, stdin=subprocess.DEVNULL):
        command = (["wine"] if self.args.wine else []) + [program] + options
        output = open(self.path(output_name), "wb")
        process = subprocess.Popen(command, env=self.env, stdin=stdin, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def receiver_window_up(self):
        if self.args.wine:
            return bool(find_windows("Tolvane receiver"))
        directory = self.env["TOLVANE_WIN32_DIR"]
        # the receiver's socket: "c" + hex("TQuenrith") + "." + pid + "." + serial
        prefix = "c" + b"TQuenrith".hex() + "."
        return any(name.startswith(prefix) for name in os.listdir(directory))

    def start_receiver(self, options):
        process = self.start(self.args.receiver, options, "receiver-%d.out" % len(self.processes))
        wait_for(self.receiver_window_up, "the receiver's window")
        return process

    def close_sender(self, sender):
        if self.args.wine:
            send_key("^Tolvane$", "alt+F4")
        else:
            sender.send_signal(signal.SIGINT)
        return wait_exit(sender, "the sender")

    def show_outputs(self):
        """What the programs printed, for the reader of a failure."""
        for name in sorted(os.listdir(self.scratch)):
            if name.endswith(".out"):
                with open(self.path(name), "rb") as output:
                    lines = output.read().decode("utf-8", "replace").splitlines()
                print("---- %s (last lines)" % name)
                for line in lines[-8:]:
                    print("    " + line)

    def finish(self):
        if sys.exc_info()[0] is not None:
            self.show_outputs()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        if self.args.wine:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=GENEROUS, check=False)
        else:
            shutil.rmtree(self.env["TOLVANE_WIN32_DIR"], ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def find_windows(name_pattern):
    found = subprocess.run(["xdotool", "search", "--name", name_pattern], capture_output=True, text=True)
    return found.stdout.split()


def send_key(name_pattern, key):
    windows = find_windows(name_pattern)
    check(windows, "a window named " + name_pattern)
    subprocess.run(["xdotool", "key", "--window", windows[0], key], capture_output=True, check=True)


def wait_exit(process, what, deadline=GENEROUS):
    try:
        return process.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        raise Failure(what + " did not end")


def read_report(path):
    check(os.path.exists(path), "the receiver wrote its report")
    with open(path) as report:
        return json.load(report)


def expect_clean_stream(report, rate, channels, bits):
    """What a stream that lost nothing looks like in the receiver's summary."""
    check(report["sample_rate"] == rate and report["channels"] == channels and report["bits_per_sample"] == bits,
          "the stream as sent: %s" % {k: report[k] for k in ("sample_rate", "channels", "bits_per_sample")})
    check(report["blocks"] > 0, "blocks arrived")
    check(report["blocks_refused"] == 0, "no block refused, saw %d" % report["blocks_refused"])
    check(report["discontinuities"] == 0, "no discontinuity, saw %d" % report["discontinuities"])
    check(report["amplitude_errors"] == 0, "the tone's amplitude held, %d errors" % report["amplitude_errors"])
    check(report["frequency_out_of_range"] == 0, "the frequency stayed in 100 to 1900 Hz")
    consumed, seconds = report["frames_consumed"], report["consume_seconds"]
    check(seconds > 1.0, "frames were consumed for more than a second")
    pace = consumed / seconds
    check(abs(pace - rate) / rate < 0.03, "consumed at the stream's rate: %.0f frames/s" % pace)
    check(report["frames_received"] <= consumed + 65535, "received no more than consumed plus the ring")
    check(report["timed_reads"] > 0, "reads had times")
    expect_stamps_agree(report)
    check(report["latency_s"] is not None and report["ring_wait_s"] is not None, "latency was measured")


def expect_stamps_agree(report, at_least=10):
    """Every block stamp the receiver checked agrees with the frames it got."""
    check(report["stamp_check_failures"] == 0,
          "frame times agree with the stamps: %s failures %s, first: %s" %
          (report["stamp_check_failures"], report["stamp_failures"], report["stamp_first_failure"]))
    check(report["stamp_blocks_checked"] >= at_least and report["stamp_reads_checked"] > 0,
          "stamps were checked: %d blocks, %d reads" % (report["stamp_blocks_checked"],
                                                        report["stamp_reads_checked"]))
    ticks, backlog = report["frames_per_tick"], report["sender_backlog_frames"]
    check(ticks is not None and 1024 <= ticks["min"] and ticks["max"] <= 16384,
          "the stamps tell 1024 to 16384 frames a tick: %s" % ticks)
    check(backlog is not None and backlog["min"] == 0, "the stamps tell the sender's backlog: %s" % backlog)


def stream(args, sender_options, rate, channels, bits, seconds=6.0, wav=False):
    run = Run(args)
    try:
        report_path = run.path("report.json")
        options = ["/seconds=%g" % seconds, "/report=" + run.program_path(report_path)]
        if wav:
            options.append("/wav=" + run.program_path(run.path("take.wav")))
        receiver = run.start_receiver(options)
        sender = run.start(args.sender, sender_options, "sender.out")
        check(wait_exit(receiver, "the receiver", seconds + GENEROUS) == 0, "the receiver ended with exit code 0")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        report = read_report(report_path)
        print("blocks %d, refused %d, discontinuities %d, stamp-check failures %d of %d blocks checked" %
              (report["blocks"], report["blocks_refused"], report["discontinuities"], report["stamp_check_failures"],
               report["stamp_blocks_checked"]))
        expect_clean_stream(report, rate, channels, bits)
        if wav:
            with open(run.path("take.wav"), "rb") as take:
                header = take.read(58)
            frames = int.from_bytes(header[46:50], "little")
            check(header[:4] == b"RIFF" and int.from_bytes(header[20:22], "little") == 3, "a float WAV file")
            check(frames == report["frames_consumed"], "the WAV holds every consumed frame")
        return report
    finally:
        run.finish()


def case_refusal_at_8000(args):
    """At 8000 samples/s the sender's start-up burst leaves frames waiting in its
    own ring, and it then sends full blocks of 8192 frames (16-bit stereo) into a
    receiver with as little as 2048 frames of room. The consumer frees 8000 frames
    a second, so room for such a block takes 768 ms, more than the intake's
    500 ms wait: blocks are refused, their frames are lost, and the receiver sees
    every loss as a break in the tone and a jump of 8192 / 8000 s in its times."""
    run = Run(args)
    try:
        report_path = run.path("report.json")
        receiver = run.start_receiver(["/seconds=10", "/report=" + run.program_path(report_path)])
        sender = run.start(args.sender, ["/sr=8000"], "sender.out")
        check(wait_exit(receiver, "the receiver", 10 + GENEROUS) == 0, "the receiver ended")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        report = read_report(report_path)
        refused = report["blocks_refused"]
        check(refused > 0, "blocks are refused at this rate")
        check(report["discontinuities"] >= 1, "the losses show as breaks in the tone")
        expect_stamps_agree(report)
        check(report["stamp_models"] >= 2, "a refusal starts the stamps' model afresh: %d models" %
              report["stamp_models"])
    finally:
        run.finish()


def case_receiver_restart(args):
    run = Run(args)
    try:
        first_report = run.path("first.json")
        second_report = run.path("second.json")
        first = run.start_receiver(["/seconds=3", "/report=" + run.program_path(first_report)])
        sender = run.start(args.sender, [], "sender.out")
        check(wait_exit(first, "the first receiver", 3 + GENEROUS) == 0, "the first receiver ended")
        check(read_report(first_report)["blocks"] > 0, "the first receiver got blocks")
        if not args.wine:
            wait_for(lambda: b'Can\'t find window "TQuenrith" ! \n' in open(run.path("sender.out"), "rb").read()
                     .split(b"TxCount=")[-1],
                     "the sender to say it can't find the receiver")
        else:
            time.sleep(1.0)  # the sender's window is looked at in case_pause_under_wine
        check(sender.poll() is None, "the sender runs on without a receiver")
        second = run.start_receiver(["/seconds=3", "/report=" + run.program_path(second_report)])
        check(wait_exit(second, "the second receiver", 3 + GENEROUS) == 0, "the second receiver ended")
        report = read_report(second_report)
        check(report["blocks"] > 0 and report["discontinuities"] == 0,
              "the same sender streams to the new receiver: %d blocks" % report["blocks"])
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
    finally:
        run.finish()


def case_pause_under_wine(args):
    """P stops the blocks and a second P resumes them; a screenshot of both
    windows is kept; closing the sender's window ends it with exit code 0."""
    check(args.wine, "a case for the Windows build under Wine")
    run = Run(args)
    try:
        report_path = run.path("report.json")
        receiver = run.start_receiver(["/seconds=16", "/report=" + run.program_path(report_path)])
        sender = run.start(args.sender, [], "sender.out")
        wait_for(lambda: find_windows("^Tolvane$"), "the sender's window")
        time.sleep(4.0)
        if args.artifacts:
            os.makedirs(args.artifacts, exist_ok=True)
            shot = os.path.join(args.artifacts, "wine-sender-and-receiver.png")
            subprocess.run(["import", "-window", "root", "-crop", "760x140+0+0", shot], check=True,
                           capture_output=True)
            print("screenshot:", shot)
        send_key("^Tolvane$", "p")
        time.sleep(4.0)
        send_key("^Tolvane$", "p")
        check(wait_exit(receiver, "the receiver", 16 + GENEROUS) == 0, "the receiver ended")
        check(run.close_sender(sender) == 0, "closing the sender's window ends it with exit code 0")
        timeline = read_report(report_path)["blocks_per_second_timeline"]
        print("blocks per second:", timeline)
        first_busy = next((i for i, n in enumerate(timeline) if n > 0), None)
        check(first_busy is not None, "blocks arrived")
        quiet = [i for i in range(first_busy, len(timeline)) if timeline[i] == 0]
        check(len(quiet) >= 2, "two seconds or more without blocks while paused")
        check(any(n > 0 for n in timeline[quiet[-1]:]), "blocks again after the second P")
    finally:
        run.finish()


def sender_output(run):
    with open(run.path("sender.out"), "rb") as output:
        return output.read().decode("utf-8", "replace")


def lines_after(text, marker_count):
    return text.splitlines()[marker_count:]


def case_receiver_killed_in_a_block(args):
    """A receiver killed with SIGKILL while it holds the sender in a block (its
    intake waits for room that never comes: it consumes nothing): the sender's
    call fails at once, its ticks go on, and the next receiver is found."""
    check(not args.wine, "a native case")
    run = Run(args)
    try:
        victim = run.start_receiver(["/consume=none"])
        sender = run.start(args.sender, [], "sender.out")
        # Full: every block now waits its 500 ms and is refused.
        wait_for(lambda: "BufSpace=000000" in sender_output(run), "the receiver's ring to fill")
        time.sleep(0.25)
        seen = len(sender_output(run).splitlines())
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        wait_for(lambda: any("Can't find window" in line for line in lines_after(sender_output(run), seen)),
                 "the sender to find the receiver gone")
        check(sender.poll() is None, "the sender lives on")
        report_path = run.path("report.json")
        successor = run.start_receiver(["/seconds=3", "/report=" + report_path])
        check(wait_exit(successor, "the next receiver", 3 + GENEROUS) == 0, "the next receiver ended")
        check(read_report(report_path)["blocks"] > 0, "the sender streams to the next receiver")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
    finally:
        run.finish()


def case_receiver_stalls(args):
    """A receiver stopped for two seconds in the middle of the stream: the
    sender waits in its call, then goes on, and nothing is lost."""
    check(not args.wine, "a native case")
    run = Run(args)
    try:
        report_path = run.path("report.json")
        receiver = run.start_receiver(["/seconds=9", "/report=" + report_path])
        sender = run.start(args.sender, [], "sender.out")
        wait_for(lambda: "TxCount=10 " in sender_output(run), "ten blocks")
        receiver.send_signal(signal.SIGSTOP)
        time.sleep(2.0)
        stalled_at = sender_output(run).count("TxCount=")
        receiver.send_signal(signal.SIGCONT)
        check(wait_exit(receiver, "the receiver", 9 + GENEROUS) == 0, "the receiver ended")
        check(sender_output(run).count("TxCount=") > stalled_at, "the sender went on after the stall")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        report = read_report(report_path)
        check(report["blocks_refused"] == 0 and report["discontinuities"] == 0,
              "nothing lost: %d refused, %d breaks" % (report["blocks_refused"], report["discontinuities"]))
        expect_stamps_agree(report)
    finally:
        run.finish()


def case_sender_killed_in_a_call(args):
    """A sender killed with SIGKILL while it waits in a call: the receiver keeps
    serving, and the next sender streams to it."""
    check(not args.wine, "a native case")
    run = Run(args)
    try:
        report_path = run.path("report.json")
        receiver = run.start_receiver(["/consume=none", "/report=" + report_path])
        first = run.start(args.sender, [], "sender.out")
        wait_for(lambda: "BufSpace=000000" in sender_output(run), "blocks that wait for room")
        time.sleep(0.25)  # into the next 500 ms wait
        first.send_signal(signal.SIGKILL)
        first.wait()
        second = run.start(args.sender, [], "second.out")
        wait_for(lambda: "BufSpace=" in open(run.path("second.out")).read(), "the next sender's first block")
        check(receiver.poll() is None, "the receiver lives on")
        check(run.close_sender(second) == 0, "the next sender ended with exit code 0")
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
        check(read_report(report_path)["blocks"] > 0, "the receiver took blocks")
    finally:
        run.finish()


def case_pests_beside_the_sender(args):
    """Garbage, a frame cut in half and left open, and a hundred idle
    connections at once, beside the real sender: the receiver serves the
    sender throughout, loses no block, and no pest reaches its window."""
    check(not args.wine, "a native case")
    import socket
    import struct
    run = Run(args)
    pests = []
    try:
        report_path = run.path("report.json")
        receiver = run.start_receiver(["/seconds=7", "/report=" + report_path])
        directory = run.env["TOLVANE_WIN32_DIR"]
        path = next(os.path.join(directory, name) for name in os.listdir(directory)
                    if name.startswith("c" + b"TQuenrith".hex() + "."))
        sender = run.start(args.sender, [], "sender.out")
        wait_for(lambda: "TxCount=5 " in sender_output(run), "the stream to begin")

        def pest(data):
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(path)
            if data:
                connection.sendall(data)
            pests.append(connection)
            return connection

        garbage = pest(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 4)
        pest(struct.pack("<IIQIHH", 0x31574C54, 1, 65, 33104, 0, 0) + b"\x00" * 1000)  # and then nothing
        for _ in range(100):
            pest(b"")
        garbage.settimeout(GENEROUS)
        check(garbage.recv(1) == b"", "the garbage's connection was closed")
        check(wait_exit(receiver, "the receiver", 7 + GENEROUS) == 0, "the receiver ended")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        report = read_report(report_path)
        expect_clean_stream(report, 22050, 2, 16)
        check(report["other_messages"] == 0, "no pest reached the window")
    finally:
        for connection in pests:
            connection.close()
        run.finish()


def run_probe(run, options, output_name):
    probe = run.start(run.args.probe, options, output_name)
    return wait_exit(probe, "the probe", 2 * GENEROUS)


def case_probe(args, consume):
    """The probe against the reference receiver: every check passes, exactly
    when the receiver does not consume, tolerantly when it does."""
    check(args.probe, "the probe's path (--probe)")
    run = Run(args)
    try:
        receiver = run.start_receiver(["/consume=" + consume])
        report_path = run.path("probe.json")
        code = run_probe(run, ["/report=" + run.program_path(report_path)], "probe.out")
        check(code == 0, "the probe found every check passed (exit code %s)" % code)
        report = read_report(report_path)
        check(report["failed"] == 0 and report["passed"] >= 50, "%d passed, %d failed" % (report["passed"],
                                                                                     report["failed"]))
        check(report["consumes"] == (consume != "none"), "the probe saw whether the receiver consumes")
        modes = {row["mode"] for row in report["checks"]}
        check(("tolerant" in modes) == (consume != "none"), "tolerant checks exactly when it consumes")
        with open(run.path("probe.out"), "rb") as output:
            table = output.read().decode("utf-8", "replace")
        check("probe: %d passed, 0 failed" % report["passed"] in table, "the table ends with its count")
        print("probe: %d passed, %d failed" % (report["passed"], report["failed"]))
        if args.artifacts and consume == "none":
            os.makedirs(args.artifacts, exist_ok=True)
            shutil.copy(run.path("probe.out"), os.path.join(args.artifacts, "probe-table-%s.txt" %
                                                            ("wine" if args.wine else "native")))
        if args.wine:
            send_key("^Tolvane receiver$", "alt+F4")
        else:
            receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
    finally:
        run.finish()


def case_capture_and_replay(args):
    """Ten seconds of streaming captured by one receiver and replayed at the
    original pace into a fresh one give the same summary figures."""
    check(args.probe, "the probe's path (--probe)")
    run = Run(args)
    try:
        capture = run.path("stream.tvcap")
        first_report = run.path("first.json")
        first = run.start_receiver(["/seconds=10", "/capture=" + run.program_path(capture),
                                    "/report=" + run.program_path(first_report)])
        sender = run.start(args.sender, [], "sender.out")
        check(wait_exit(first, "the capturing receiver", 10 + GENEROUS) == 0, "the capturing receiver ended")
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        second_report = run.path("second.json")
        second = run.start_receiver(["/seconds=14", "/report=" + run.program_path(second_report)])
        code = run_probe(run, ["/replay=" + run.program_path(capture)], "replay.out")
        check(code == 0, "the replay ran (exit code %s)" % code)
        check(wait_exit(second, "the replaying receiver", 14 + GENEROUS) == 0, "the replaying receiver ended")
        with open(run.path("replay.out"), "rb") as output:
            replay = output.read().decode("utf-8", "replace")
        check("answer was" in replay and "answer now" in replay, "the replay shows both answers")
        a, b = read_report(first_report), read_report(second_report)
        for key in ("blocks", "blocks_by_type", "blocks_refused", "queries", "frames_received", "discontinuities",
                    "amplitude_errors", "other_messages"):
            check(a[key] == b[key], "%s: %s captured, %s replayed" % (key, a[key], b[key]))
        check(a["blocks"] > 50, "a real stream was captured: %d blocks" % a["blocks"])
        check(b["stamp_check_failures"] == 0 and b["stamp_blocks_checked"] > 50,
              "the replayed stamps agree with the frames: %s failures %s, %d blocks checked" %
              (b["stamp_check_failures"], b["stamp_failures"], b["stamp_blocks_checked"]))
    finally:
        run.finish()


def case_output_links(args):
    """A symbolic link planted where an output file is named (/wav=, /report=,
    /capture= of the receiver, /report= and /junit= of the probe) is refused with a message
    that names it: the link's target keeps its bytes and its mode, and a
    dangling link creates nothing. A path through folders still works."""
    check(args.probe, "the probe's path (--probe)")
    run = Run(args)
    try:
        target, dangling_target = run.path("precious"), run.path("never-made")
        for option in ("/wav=", "/report=", "/capture=", "probe /report=", "probe /junit=", "dangling /capture="):
            with open(target, "wb") as precious:
                precious.write(b"precious bytes\n")
            os.chmod(target, 0o640)
            link = run.path("planted.link")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(dangling_target if option.startswith("dangling") else target, link)
            word = option.split()[-1]
            name = option.replace(" ", "-").replace("/", "").replace("=", "")
            if option.startswith("probe"):
                receiver = run.start_receiver(["/consume=none"])
                code = run_probe(run, [word + link], name + ".out")
                receiver.send_signal(signal.SIGTERM)
                wait_exit(receiver, "the receiver")
                program_output = name + ".out"
            else:
                receiver = run.start(args.receiver, ["/seconds=4", word + link], name + ".out")
                sender = run.start(args.sender, [], name + "-sender.out")
                code = wait_exit(receiver, "the receiver given " + option)
                run.close_sender(sender)
                program_output = name + ".out"
            with open(run.path(program_output), "rb") as output:
                said = output.read().decode("utf-8", "replace")
            with open(target, "rb") as precious:
                held = precious.read()
            check(held == b"precious bytes\n", "%s left the link's target as it was, it holds %r" % (option, held[:40]))
            check(os.stat(target).st_mode & 0o7777 == 0o640, "%s left the target's mode 0640" % option)
            check(not os.path.exists(dangling_target), "%s created nothing through a dangling link" % option)
            check(os.path.islink(link), "%s left the link itself" % option)
            check(code == 2 and "planted.link is a symbolic link" in said,
                  "%s refused with a message naming the link (exit code %s): %r" % (option, code, said[-200:]))
        folder = run.path(os.path.join("a", "b"))
        os.makedirs(folder)
        report = os.path.join(folder, "report.json")
        receiver = run.start(args.receiver, ["/seconds=1", "/report=" + report], "folders.out")
        check(wait_exit(receiver, "the receiver writing into folders") == 0, "the receiver ended with exit code 0")
        read_report(report)
    finally:
        run.finish()


def write_capture(path, arrivals):
    """A capture of one presence query (answered 1) per arrival time."""
    query = bytearray(120)
    struct.pack_into("<Iiii", query, 0, 0x80008000, 120, 4, 0)
    with open(path, "wb") as capture:
        capture.write(b"TVCAP001")
        for arrival in arrivals:
            capture.write(struct.pack("<IdQIi", 28 + len(query), arrival, 65, len(query), 1) + bytes(query))


def case_replay_untrusted(args):
    """A capture whose second record is stamped 1e9 s after the first: the
    replay sends the first, and the first SIGTERM in its pause ends it before
    the second goes out. A NaN arrival time is refused, naming the record,
    before anything is sent."""
    check(args.probe, "the probe's path (--probe)")
    run = Run(args)
    try:
        seen = run.path("seen.tvcap")
        receiver = run.start_receiver(["/consume=none", "/capture=" + seen])
        now = time.time()
        refused = run.path("nan.tvcap")
        write_capture(refused, [now, float("nan"), now + 1])
        code = run_probe(run, ["/replay=" + refused], "refused.out")
        with open(run.path("refused.out"), "rb") as output:
            said = output.read().decode("utf-8", "replace")
        check(code == 2 and "record 2 has an arrival time that is no time" in said,
              "the NaN arrival time was refused, naming record 2 (exit code %s): %r" % (code, said[-200:]))
        check(os.path.getsize(seen) == 8, "nothing of the refused capture reached the receiver")

        far = run.path("far.tvcap")
        write_capture(far, [now, now + 1e9])
        probe = run.start(args.probe, ["/replay=" + far], "far.out")
        wait_for(lambda: os.path.getsize(seen) > 8, "the first record at the receiver")
        signalled = time.monotonic()
        probe.send_signal(signal.SIGTERM)
        code = wait_exit(probe, "the replay after one SIGTERM")
        ended = time.monotonic() - signalled
        print("the replay ended %.3f s after SIGTERM" % ended)
        records = (os.path.getsize(seen) - 8) // (28 + 120)
        check(records == 1, "the second record was never sent (%d arrived)" % records)
        with open(run.path("far.out"), "rb") as output:
            said = output.read().decode("utf-8", "replace")
        check(code == 1 and "closed after 1 of 2 messages" in said,
              "the replay said it was closed (exit code %s): %r" % (code, said[-200:]))
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
    finally:
        run.finish()


RECEIVER_SOCKET_PREFIX = "c" + b"TQuenrith".hex() + "."


def receiver_socket(run):
    directory = run.env["TOLVANE_WIN32_DIR"]
    return next(os.path.join(directory, name) for name in os.listdir(directory)
                if name.startswith(RECEIVER_SOCKET_PREFIX))


def case_close_while_the_receiver_hangs(args, how):
    """The sender blocked in a call to a receiver that never answers: one that
    accepts and reads but stays silent (Ctrl-C typed at the sender's terminal),
    or the real receiver stopped with SIGSTOP (one SIGINT). Either way the
    sender ends within a few seconds, with exit code 0."""
    check(not args.wine, "a native case")
    import pty
    import socket
    import threading
    run = Run(args)
    master, slave = pty.openpty()
    listener = None
    receiver = None
    try:
        if how == "silent":
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(os.path.join(run.env["TOLVANE_WIN32_DIR"], RECEIVER_SOCKET_PREFIX + "99999.1"))
            listener.listen(16)
            heard = threading.Event()
            held = []

            def hear():
                while True:
                    try:
                        connection, _ = listener.accept()
                    except OSError:
                        return
                    held.append(connection)
                    if connection.recv(65536):
                        heard.set()

            threading.Thread(target=hear, daemon=True).start()
            sender = run.start(args.sender, [], "sender.out", stdin=slave)
            check(heard.wait(GENEROUS), "the sender's first call")
        else:
            receiver = run.start_receiver([])
            sender = run.start(args.sender, [], "sender.out", stdin=slave)
            wait_for(lambda: "TxCount=5 " in sender_output(run), "the stream to begin")
            receiver.send_signal(signal.SIGSTOP)
        time.sleep(1.0)  # the sender waits in its call now
        check(sender.poll() is None, "the sender waits for the receiver")
        asked = time.monotonic()
        if how == "silent":
            os.write(master, b"\x03")
        else:
            sender.send_signal(signal.SIGINT)
        code = wait_exit(sender, "the sender, 5 s after the close request,", 5.0)
        print("the sender ended %.0f ms after the close request" % ((time.monotonic() - asked) * 1000))
        check(code == 0, "the sender ended with exit code 0")
    finally:
        if receiver is not None:
            receiver.send_signal(signal.SIGCONT)
        if listener is not None:
            listener.close()
        os.close(master)
        os.close(slave)
        run.finish()


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def case_many_sender_names(args):
    """300,000 queries, each naming a sender never seen before, to the real
    receiver: it answers every one, and its resident memory grows by less than
    27.6 MB (under 32 MB for a receiver that starts at 4.4 MB)."""
    check(not args.wine, "a native case")
    import socket
    import struct
    run = Run(args)
    # In the sanitizer build freed memory would stay resident in quarantine.
    run.env["ASAN_OPTIONS"] = run.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    try:
        receiver = run.start_receiver([])
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(receiver_socket(run))
        query = struct.pack("<Iiiiiiii", 0x80008000, 120, 4, 0, 4, 0, 0, 0) + b"\x00" * 88  # free space?
        before = resident_kib(receiver.pid)
        for i in range(300000):
            name = b"c5456.%d.1" % i
            connection.sendall(struct.pack("<IIQIHH", 0x31574C54, 1, 65, len(query), len(name), 0) + name + query)
            reply = b""
            while len(reply) < 16:
                more = connection.recv(16 - len(reply))
                check(more, "an answer to query %d" % i)
                reply += more
        after = resident_kib(receiver.pid)
        print("receiver resident: %d KiB before, %d KiB after" % (before, after))
        # 32 MB for a receiver that starts at 4.4 MB; sanitizer builds start higher.
        check(after - before < 32 * 1024 - 4400, "grown by less than 27.6 MB for 300,000 names: %d KiB to %d KiB"
              % (before, after))
        connection.close()
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
    finally:
        run.finish()


def parse_fields(line):
    """The key=value words of one line of copydata_peer."""
    return dict(word.split("=", 1) for word in line.split()[1:] if "=" in word)


def copydata_between(run, server_path, sender_path, label):
    """One pairing of copydata_peer: what the sender sent against what the
    serving window saw, and the answers as the sender read them."""
    server = run.start(server_path, ["serve"], label + "-serve.out")
    wait_for(lambda: "serving " in open(run.path(label + "-serve.out")).read(), "the serving window (" + label + ")")
    sender = run.start(sender_path, ["send"], label + "-send.out")
    check(wait_exit(sender, "the sending peer") == 0, "the sending peer found the window (" + label + ")")
    check(wait_exit(server, "the serving peer") == 0, "the serving peer ended on dwData 0 (" + label + ")")
    served = open(run.path(label + "-serve.out")).read().splitlines()
    sent = open(run.path(label + "-send.out")).read().splitlines()
    server_bits = parse_fields(served[0])["pointer_bits"]
    me = parse_fields(sent[0])
    # In the order sent: envelopes, then queries, then the closing envelope.
    messages = [(line.split()[0], parse_fields(line)) for line in sent if line.startswith(("sent ", "query "))]
    seen = [parse_fields(line) for line in served if line.startswith("got ")]
    check(len(seen) == len(messages) and len(messages) > 2,
          "%s: every message arrived: %d sent, %d seen" % (label, len(messages), len(seen)))
    check(server_bits != me["pointer_bits"], "%s: the two peers differ in bitness" % label)
    for (kind, put), got in zip(messages, seen):
        check(int(got["from"], 16) == int(me["self"], 16) and got["from_pid"] == me["pid"]
              and got["is_window"] == "1",
              "%s: wParam is the sender's window: %s (pid %s) for %s (pid %s)" %
              (label, got["from"], got["from_pid"], me["self"], me["pid"]))
        if kind == "sent":
            for key in ("dwData", "cbData", "fnv"):
                check(got[key] == put[key], "%s: %s sent %s, seen %s" % (label, key, put[key], got[key]))
        else:
            check(got["dwData"] == "65" and got["cbData"] == "120", "%s: a query's envelope: %s" % (label, got))
            check(int(put["answer"]) == int(put["low"]), "%s: the module reads the answer %s (high half %s) as %s"
                  % (label, put["low"], put["high"], put["answer"]))
        # Whatever the window gives, the sender reads its low 32 bits, signed.
        low = int(got["answer"]) & 0xFFFFFFFF
        expected = low - (1 << 32) if low & 0x80000000 else low
        check(int(put["answer"]) == expected,
              "%s: answer %s given, %s read" % (label, got["answer"], put["answer"]))
    wide = [got for got in seen if not -2**31 <= int(got["answer"]) < 2**31]
    check((server_bits == "64") == bool(wide), "%s: answers beyond 32 bits exactly from the 64-bit window" % label)
    envelopes = [put for kind, put in messages if kind == "sent"]
    queries = [put for kind, put in messages if kind == "query"]
    print("%s: %d envelopes and %d queries intact" % (label, len(envelopes), len(queries)))


def case_wow64_copydata(args):
    """WM_COPYDATA between a 32-bit and a 64-bit process, both ways: dwData,
    cbData, the bytes, the sender's window in wParam and the answer arrive as
    they were sent; a 64-bit answer is read as a signed 32-bit value."""
    check(args.wine and args.peer32 and args.peer64, "Windows peers of both bitnesses (--peer32, --peer64)")
    run = Run(args)
    try:
        copydata_between(run, args.peer64, args.peer32, "32-bit into 64-bit")
        copydata_between(run, args.peer32, args.peer64, "64-bit into 32-bit")
    finally:
        run.finish()


def case_dll_stream(args):
    """A receiver that loads tolvane.dll by name (LoadLibraryA, GetProcAddress:
    no header, no import library, as C#, Delphi or Python programs do) takes
    the 32-bit sender's stream: frames of the tone at full scale, and read
    times a whole number of frames ahead of the frames' own times."""
    check(args.wine and args.dll_receiver, "a Windows build's receiver_dll (--dll-receiver)")
    run = Run(args)
    try:
        seconds = 8
        receiver = run.start(args.dll_receiver, [str(seconds)], "dll.out")
        wait_for(lambda: bool(find_windows("^Tolvane DLL receiver$")), "the DLL receiver's window")
        sender = run.start(args.sender, [], "sender.out")
        code = wait_exit(receiver, "the DLL receiver", seconds + GENEROUS)
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        output = open(run.path("dll.out"), "rb").read().decode("utf-8", "replace")
        check(code == 0, "the DLL receiver ended with exit code 0, not %d" % code)
        lines = re.findall(r"^dll: (\d+) frames, (\d+) channels at (\d+)/s, peak ([\d.]+)"
                           r"(?:, read time ahead by ([-\d.]+) frames \((exact|estimate)\))?", output, re.M)
        check(len(lines) >= 3, "a line for each second of stream: %d" % len(lines))
        for frames, channels, rate, peak, lead, kind in lines:
            check(channels == "2" and rate == "22050", "the stream as sent: %s channels at %s/s" % (channels, rate))
            check(0.9 <= float(peak) <= 1.0001, "the tone at full scale: peak %s" % peak)
            if lead:
                # Doubles of seconds since 1970 tell a frame at 22050/s to about 0.005 of it.
                check(float(lead) > -0.02 and abs(float(lead) - round(float(lead))) < 0.02,
                      "read time ahead of the frame's own time by whole frames: %s" % lead)
        check(any(kind == "exact" for *_, kind in lines), "the frames' own times became exact")
        total = re.search(r"^dll: (\d+) frames in all", output, re.M)
        check(total and int(total.group(1)) >= 2 * 22050, "frames arrived: %s" % (total and total.group(1)))
        print("dll: %s frames in %d lines" % (total.group(1), len(lines)))
    finally:
        run.finish()


CASES = {
    "stream": lambda a: stream(a, [], 22050, 2, 16, wav=True),
    "stream_dt8": lambda a: stream(a, ["/dt=8"], 22050, 2, 8),
    "stream_dt32": lambda a: stream(a, ["/dt=32"], 22050, 2, 32),
    "stream_ch1": lambda a: stream(a, ["/ch=1"], 22050, 1, 16),
    "stream_sr48000": lambda a: stream(a, ["/sr=48000"], 48000, 2, 16),
    "refusal_at_8000": case_refusal_at_8000,
    "receiver_restart": case_receiver_restart,
    "pause_under_wine": case_pause_under_wine,
    "fault_receiver_killed": case_receiver_killed_in_a_block,
    "fault_receiver_stalls": case_receiver_stalls,
    "fault_sender_killed": case_sender_killed_in_a_call,
    "fault_pests": case_pests_beside_the_sender,
    "fault_close_silent_receiver": lambda a: case_close_while_the_receiver_hangs(a, "silent"),
    "fault_close_stopped_receiver": lambda a: case_close_while_the_receiver_hangs(a, "stopped"),
    "fault_many_sender_names": case_many_sender_names,
    "probe": lambda a: case_probe(a, "none"),
    "probe_tolerant": lambda a: case_probe(a, "realtime"),
    "capture_replay": case_capture_and_replay,
    "output_links": case_output_links,
    "replay_untrusted": case_replay_untrusted,
    "wow64_copydata": case_wow64_copydata,
    "dll_stream": case_dll_stream,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--sender", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--peer32", help="copydata_peer.exe of the win32 build")
    parser.add_argument("--peer64", help="copydata_peer.exe of the win64 build")
    parser.add_argument("--dll-receiver", help="receiver_dll.exe, which loads tolvane.dll by name")
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    try:
        CASES[args.case](args)
    except Failure as failure:
        print("FAILED:", failure)
        print("e2e: 0 passed, 1 failed")
        return 1
    print("e2e: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
