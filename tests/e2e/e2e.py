#!/usr/bin/env python3
"""End-to-end runs of the sender and the reference receiver as two processes.

    e2e.py CASE --sender PATH --receiver PATH [--probe PATH] [--wine] [--artifacts DIR]
               [--peer32 PATH --peer64 PATH] [--show-text-peer PATH]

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from sound_server import SoundServer  # noqa: E402  (scripts/, beside this tree's other tools)

GENEROUS = 60.0  # seconds: the longest any condition may take on a loaded machine


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def outcome(label, case):
    """Runs case(); prints "LABEL: 1 passed, 0 failed" or, with the failure,
    "LABEL: 0 passed, 1 failed", and gives the exit code."""
    try:
        case()
    except Failure as failure:
        print("FAILED:", failure)
        print("%s: 0 passed, 1 failed" % label)
        return 1
    print("%s: 1 passed, 0 failed" % label)
    return 0


# The receiver's socket in a socket directory: "c" + hex("TQuenrith") + "." + pid + "." + serial
RECEIVER_SOCKET_PREFIX = "c" + b"TQuenrith".hex() + "."


def receiver_window_in(directory):
    """Whether a receiver's window is up in the socket directory."""
    return any(name.startswith(RECEIVER_SOCKET_PREFIX) for name in os.listdir(directory))


RECEIVER_FAILED = "the receiver could not start"
WINDOW_REFUSED = "the receiver's window could not be made"
# Under Wine on a loaded machine a program's window is now and then refused by
# Wine itself, and twice in a row has been seen: so many starts in all.
WINE_WINDOW_ATTEMPTS = 3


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

    def start(self, program, options, output_name, stdin=subprocess.DEVNULL, errors_name=None, file_limit=None):
        """Standard error goes with the output, or to errors_name; file_limit
        caps the size of every file the program writes (RLIMIT_FSIZE, with
        SIGXFSZ ignored: a write past it fails as on a full disk)."""
        command = (["wine"] if self.args.wine else []) + [program] + options
        output = open(self.path(output_name), "wb")
        errors = open(self.path(errors_name), "wb") if errors_name else subprocess.STDOUT
        setup = None
        if file_limit is not None:
            def setup():
                import resource
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        process = subprocess.Popen(command, env=self.env, stdin=stdin, stdout=output, stderr=errors,
                                   preexec_fn=setup)
        self.processes.append(process)
        return process

    def output(self, name):
        with open(self.path(name), "rb") as output:
            return output.read().decode("utf-8", "replace")

    def receiver_window_up(self):
        if self.args.wine:
            return bool(find_windows("Tolvane receiver"))
        return receiver_window_in(self.env["TOLVANE_WIN32_DIR"])

    def start_receiver(self, options):
        """Starts the receiver and waits for its window. One that says it
        could not start fails the case at once. Under Wine, a window refused
        by Wine itself (its desktop was not there for a process started on a
        loaded machine: seen once in many runs) is tried once more."""
        for attempt in range(1, WINE_WINDOW_ATTEMPTS + 1):
            name = "receiver-%d.out" % len(self.processes)
            process = self.start(self.args.receiver, options, name)
            wait_for(lambda: self.receiver_window_up() or RECEIVER_FAILED in self.output(name),
                     "the receiver's window")
            said = self.output(name)
            if RECEIVER_FAILED not in said:
                return process
            wait_exit(process, "the receiver that could not start")
            if not (self.args.wine and attempt < WINE_WINDOW_ATTEMPTS and WINDOW_REFUSED in said):
                break
            print("e2e: the receiver's window was refused (%s); starting it once more" % WINDOW_REFUSED)
            time.sleep(1)
        raise Failure(said.strip().splitlines()[-1])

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
                lines = self.output(name).splitlines()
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
            wine_settle(self.env)
        else:
            shutil.rmtree(self.env["TOLVANE_WIN32_DIR"], ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def wine_settle(env):
    """After a case's programs have ended: waits until the prefix's wineserver
    has ended too, so that the next case meets no window of this one. A prefix
    whose server is kept running (TOLVANE_WINESERVER_KEPT, as scripts/test
    keeps the servers of its lanes, so that no test waits for Wine to start
    its own services) has nothing of the case left once its processes are
    gone: they were waited for."""
    if not env.get("TOLVANE_WINESERVER_KEPT"):
        try:
            subprocess.run(["wineserver", "-w"], env=env, timeout=GENEROUS, check=False)
        except subprocess.TimeoutExpired:
            pass  # other tests of the prefix keep it running; this case's programs are gone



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


def wav_frames(path):
    """The frame count a float WAV file's header gives (a 58-byte header, as the receiver writes)."""
    with open(path, "rb") as take:
        header = take.read(58)
    check(header[:4] == b"RIFF" and int.from_bytes(header[20:22], "little") == 3, "a float WAV file")
    return int.from_bytes(header[46:50], "little")


def expect_timeline_whole(report):
    """The report's time series has a point in (nearly) every slot of its
    interval from the start to the end of consuming, the start of a run
    (blocks waiting for room in the ring, one after another) included. A slot
    may be missed on a loaded machine, so nine in ten are asked for."""
    series = report["timeline"]
    interval, seconds = series["interval_s"], series["seconds"]
    check(seconds and seconds[0] < interval, "the time series starts at the start: %r" % seconds[:3])
    check(seconds[-1] >= report["seconds"] - 2 * interval,
          "the time series goes on to the end of consuming: its last point at %.2f s of %.2f s"
          % (seconds[-1], report["seconds"]))
    slots = {int(at / interval) for at in seconds}
    span = int(seconds[-1] / interval) + 1
    missed = sorted(set(range(span)) - slots)
    check(len(slots) >= 0.9 * span, "a point every %g s: %d of %d slots have one, none in %s"
          % (interval, len(slots), span, ", ".join("%.1f s" % (slot * interval) for slot in missed[:20])))


def expect_clean_stream(report, rate, channels, bits, paced_by_device=False):
    """What a stream that lost nothing looks like in the receiver's summary.
    A consumer that an audio device paces reads at the device's pace, which
    falls behind the stream's rate while the device is starved (Wine's sound
    thread on a loaded machine): it must never read faster than the stream."""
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
    if paced_by_device:
        check(0.5 < pace / rate < 1.03, "consumed at the device's pace, never faster than the stream: %.0f frames/s"
              % pace)
    else:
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
        expect_timeline_whole(report)
        if wav:
            check(wav_frames(run.path("take.wav")) == report["frames_consumed"], "the WAV holds every consumed frame")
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
            wait_for(lambda: 'Can\'t find window "TQuenrith" ! \n' in sender_output(run).split("TxCount=")[-1],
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
    return run.output("sender.out")


def lines_after(text, marker_count):
    return text.splitlines()[marker_count:]


def case_second_receiver(args):
    """A second receiver of the class says on start that another one is
    running, and runs; the first says nothing of the kind."""
    run = Run(args)
    try:
        first = run.start_receiver([])
        second = run.start(args.receiver, [], "second.out")
        wait_for(lambda: "another receiver" in run.output("second.out"), "the second receiver's word")
        print("the second receiver said: " + run.output("second.out").strip().splitlines()[0])
        check(second.poll() is None, "the second receiver runs")
        check("another receiver" not in run.output("receiver-0.out"), "the first receiver said nothing of another")
        if not args.wine:
            # The word comes before the second one's window is made, and a
            # close signal before that ends it as the signal's default does:
            # its status lines come once the window is there.
            wait_for(lambda: "Blocks " in run.output("second.out"), "the second receiver's window")
            for name, receiver in (("second", second), ("first", first)):
                receiver.send_signal(signal.SIGTERM)
                code = wait_exit(receiver, "the %s receiver" % name)
                check(code == 0, "the %s receiver closed with exit code 0 (%s)" % (name, code))
    finally:
        run.finish()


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
        wait_for(lambda: "BufSpace=" in run.output("second.out"), "the next sender's first block")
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
        path = receiver_socket(run)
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


def case_program_info(args):
    """--version and --help of each program end it at once with exit code 0,
    the text on the caller's standard output: natively, and as Windows programs
    under Wine (the GUI programs too; the sender streams nothing, which would
    keep it running). Under Wine also a GUI program given no standard handles
    (tests/console/show_text_peer.cpp): the text goes to the console it was
    started from, and with no console to a message box."""
    run = Run(args)
    try:
        programs = [("tolvane", args.sender), ("tolvane-receiver", args.receiver)]
        if args.probe:
            programs.append(("tolvane-probe", args.probe))
        versions = set()
        for name, path in programs:
            for word in ("--version", "--help"):
                output = "%s%s.out" % (name, word)
                code = wait_exit(run.start(path, [word], output), "%s %s" % (name, word))
                check(code == 0, "%s %s ended with exit code 0, not %s" % (name, word, code))
                lines = run.output(output).splitlines()
                check(lines and lines[0].startswith(name + " "), "%s %s says its name first: %s" % (name, word, lines))
                versions.add(lines[0])
                if word == "--version":
                    check(len(lines) == 1, "%s --version prints one line: %s" % (name, lines))
                else:
                    check(len(lines) > 2 and lines[1].startswith("usage: " + name + " "),
                          "%s --help prints its usage: %s" % (name, lines[:3]))
        version_words = {line.split(" ", 1)[1] for line in versions}
        check(len(version_words) == 1, "every program says the same version: %s" % sorted(versions))
        if not args.wine:
            return
        check(args.show_text_peer, "show_text_peer of the build (--show-text-peer)")
        for name, path in programs[:2]:  # the GUI programs
            expected = [line for line in versions if line.startswith(name + " ")][0]
            peer = run.start(args.show_text_peer, ["console", run.program_path(path), "--help"], name + "-console.out")
            check(wait_exit(peer, "show_text_peer console", 2 * GENEROUS) == 0, "show_text_peer console ended")
            fields = peer_lines(run.output(name + "-console.out"))
            rows = [value for key, value in fields if key == "row"]
            check(("exit", "0") in fields, "%s --help in a console ended with 0: %s" % (name, fields[-1:]))
            check(rows[:2] and rows[0] == expected and rows[1].startswith("usage: " + name),
                  "%s --help wrote to the console it was started from: %s" % (name, rows[:3]))
            peer = run.start(args.show_text_peer, ["box", run.program_path(path), "--version"], name + "-box.out")
            check(wait_exit(peer, "show_text_peer box", 2 * GENEROUS) == 0, "show_text_peer box ended")
            fields = dict(peer_lines(run.output(name + "-box.out")))
            check(fields.get("title") == name and fields.get("text", "").replace("\\n", "\n").strip() == expected,
                  "%s --version without a console showed a message box: %s" % (name, fields))
            check(fields.get("exit") == "0", "%s ended with 0 once its message box was closed: %s" % (name, fields))
    finally:
        run.finish()


def peer_lines(text):
    """The key=value lines of show_text_peer, in order."""
    return [tuple(line.split("=", 1)) for line in text.splitlines() if "=" in line]


def case_close_requests_at_once(args):
    """Two close requests that come at once (a terminal's Ctrl-C and a job
    runner's TERM) while the receiver streams: each time it still writes its
    whole report and its take and exits with 0."""
    check(not args.wine, "a native case")
    for pair in ((signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGHUP)):
        run = Run(args)
        try:
            report_path, take_path = run.path("report.json"), run.path("take.wav")
            receiver = run.start_receiver(["/report=" + report_path, "/wav=" + take_path])
            sender = run.start(args.sender, [], "sender.out")
            wait_for(lambda: "TxCount=10 " in sender_output(run), "ten blocks")
            for close_signal in pair:
                receiver.send_signal(close_signal)
            names = "+".join(signal.Signals(s).name for s in pair)
            code = wait_exit(receiver, "the receiver")
            check(code == 0, "%s: the receiver ended with exit code 0, not %d" % (names, code))
            report = read_report(report_path)
            frames = wav_frames(take_path)
            print("%s: exit code %d, report of %d blocks, take of %d frames" % (names, code, report["blocks"], frames))
            check(report["blocks"] >= 10, "%s: the report counts the blocks" % names)
            check(frames == report["frames_consumed"], "%s: the take holds every consumed frame" % names)
            check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
        finally:
            run.finish()


def connect_and_close(path):
    """A pest of the same user: connects to the receiver and closes again, for
    ever. At the lowest priority: the eight loops hammer the receiver with every
    cycle the machine has spare, but on a machine loaded with other work they
    do not take the cores the sender and the receiver need, which is the
    scheduler's doing, not the receiver's (the case is about how the receiver
    shares its attention)."""
    import socket
    os.nice(19)
    while True:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            connection.connect(path)
        except OSError:
            pass
        connection.close()


def case_connect_and_close_loops(args):
    """Peers that connect and close in a loop beside the sender: with 8 of
    them the receiver still takes at least 90 % of the blocks that the same
    stream brings it without them (measured first, in this test)."""
    check(not args.wine, "a native case")
    import multiprocessing
    blocks = {}
    for loops in (0, 8):
        run = Run(args)
        pests = []
        try:
            report_path = run.path("report.json")
            receiver = run.start_receiver(["/seconds=8", "/report=" + report_path])
            pests = [multiprocessing.Process(target=connect_and_close, args=(receiver_socket(run),), daemon=True)
                     for _ in range(loops)]
            for pest in pests:
                pest.start()
            sender = run.start(args.sender, [], "sender.out")
            check(wait_exit(receiver, "the receiver", 8 + GENEROUS) == 0, "the receiver ended with exit code 0")
            for pest in pests:
                pest.terminate()
            check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
            report = read_report(report_path)
            blocks[loops] = report["blocks"] - report["blocks_refused"]
            print("%d connect-and-close loops: %d blocks taken" % (loops, blocks[loops]))
        finally:
            for pest in pests:
                pest.terminate()
                pest.join()
            run.finish()
    check(blocks[0] > 0, "the stream brought blocks")
    check(blocks[8] >= 0.9 * blocks[0], "with 8 loops %d blocks, at least 90 %% of %d" % (blocks[8], blocks[0]))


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
        table = run.output("probe.out")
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
        replay = run.output("replay.out")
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
            said = run.output(program_output)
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
        said = run.output("refused.out")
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
        said = run.output("far.out")
        check(code == 1 and "closed after 1 of 2 messages" in said,
              "the replay said it was closed (exit code %s): %r" % (code, said[-200:]))
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
    finally:
        run.finish()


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


def resident_kib(pid, field="VmRSS:"):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass  # it has ended
    return None


def peak_resident_kib(pid):
    return resident_kib(pid, "VmHWM:")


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
    serve_out = label + "-serve.out"
    for attempt in range(1, WINE_WINDOW_ATTEMPTS + 1):
        server = run.start(server_path, ["serve"], serve_out)
        wait_for(lambda: "serving " in run.output(serve_out) or "no window" in run.output(serve_out),
                 "the serving window (" + label + ")")
        if "serving " in run.output(serve_out):
            break
        wait_exit(server, "the serving peer without a window")
        check(run.args.wine and attempt < WINE_WINDOW_ATTEMPTS,
              "the serving window (%s): %s" % (label, run.output(serve_out).strip()))
        print("e2e: the serving window was refused (%s); starting it once more" % run.output(serve_out).strip())
        time.sleep(1)
    sender = run.start(sender_path, ["send"], label + "-send.out")
    check(wait_exit(sender, "the sending peer") == 0, "the sending peer found the window (" + label + ")")
    check(wait_exit(server, "the serving peer") == 0, "the serving peer ended on dwData 0 (" + label + ")")
    served = run.output(label + "-serve.out").splitlines()
    sent = run.output(label + "-send.out").splitlines()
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


def frames_consumed(output_path):
    """The most frames the receiver's status lines have said it consumed."""
    with open(output_path, "rb") as output:
        counts = re.findall(rb"Frames \d+ in, (\d+) out", output.read())
    return max((int(count) for count in counts), default=0)


def capture_records(path):
    """The whole records of a capture file, and whether it ends with one."""
    with open(path, "rb") as capture:
        data = capture.read()
    check(data[:8] == b"TVCAP001", "%s is a capture" % path)
    at, count = 8, 0
    while at < len(data):
        if len(data) - at < 28:
            return count, False
        size, = struct.unpack_from("<I", data, at)
        cb_data, = struct.unpack_from("<I", data, at + 20)
        if size != 28 + cb_data or at + size > len(data):
            return count, False
        at += size
        count += 1
    return count, True


def expect_whole_wav(path):
    """A float WAV whose header tells exactly the frames it holds; their count."""
    with open(path, "rb") as take:
        data = take.read()
    check(len(data) >= 58 and data[:4] == b"RIFF" and data[8:12] == b"WAVE", "%s is a WAV file" % path)
    channels = int.from_bytes(data[22:24], "little")
    frames = int.from_bytes(data[46:50], "little")
    data_bytes = int.from_bytes(data[54:58], "little")
    check(int.from_bytes(data[4:8], "little") == len(data) - 8 and data_bytes == len(data) - 58 and
          data_bytes == frames * channels * 4,
          "the WAV's header tells what it holds: %d bytes, RIFF %d, data %d, %d frames of %d channels" %
          (len(data), int.from_bytes(data[4:8], "little"), data_bytes, frames, channels))
    return frames


def case_output_faults(args):
    """Outputs that cannot be written in full: past a file size limit (as on a
    full disk: RLIMIT_FSIZE with SIGXFSZ ignored, so a write fails with EFBIG),
    in a read-only folder, under a regular file, past PATH_MAX. Each is said on
    standard error with the file's name and makes the exit status non-zero;
    the receiver's report lists the capture or recording as incomplete; what
    was written stays valid: a capture of whole records, a WAV whose header
    tells the frames it holds, and no cut report (the file is left empty)."""
    check(not args.wine and args.probe, "a native case, with the probe (--probe)")
    run = Run(args)
    try:
        sender = run.start(args.sender, [], "sender.out")
        read_only = run.path("read-only")
        os.makedirs(read_only)
        os.chmod(read_only, 0o500)
        with open(run.path("plain-file"), "wb") as plain:
            plain.write(b"a file, not a folder\n")
        too_long = os.path.join(run.scratch, "/".join(["n" * 250] * 20) + ".wav")
        limit = 64 * 1024
        rows = [  # what, option, the file, file size limit, what the file must be afterwards
            ("a capture past the size limit", "/capture=", run.path("cut.tvcap"), limit, "capture"),
            ("a recording past the size limit", "/wav=", run.path("cut.wav"), limit, "wav"),
            ("a recording in a read-only folder", "/wav=", os.path.join(read_only, "take.wav"), None, "absent"),
            ("a recording under a regular file", "/wav=", run.path("plain-file/take.wav"), None, "absent"),
            ("a recording past PATH_MAX", "/wav=", too_long, None, "absent"),
            ("a report past the size limit", "/report=", run.path("cut.json"), 1024, "empty"),
            ("the probe's report past the size limit", "probe /report=", run.path("probe.json"), 1024, "empty"),
            ("the probe's JUnit file past the size limit", "probe /junit=", run.path("probe.xml"), 1024, "empty"),
        ]
        for i, (what, option, path, file_limit, afterwards) in enumerate(rows):
            if "read-only" in what and os.geteuid() == 0:
                print("skipped: %s (root writes into a folder of mode 0500)" % what)
                continue
            name = "row-%d" % i
            report_path = run.path(name + ".json")
            if option.startswith("probe"):
                receiver = run.start_receiver(["/consume=none"])
                probe = run.start(args.probe, [option.split()[-1] + path], name + ".out", errors_name=name + ".err",
                                  file_limit=file_limit)
                code = wait_exit(probe, "the probe", 2 * GENEROUS)
                receiver.send_signal(signal.SIGTERM)
                wait_exit(receiver, "the receiver")
            else:
                if option == "/report=":  # any run's report is longer than the limit
                    receiver = run.start(args.receiver, ["/seconds=1", option + path], name + ".out",
                                         errors_name=name + ".err", file_limit=file_limit)
                else:
                    receiver = run.start(args.receiver, [option + path, "/report=" + report_path], name + ".out",
                                         errors_name=name + ".err", file_limit=file_limit)
                    # Far more than the limit taken in and consumed, then closed.
                    wait_for(lambda: frames_consumed(run.path(name + ".out")) >= 100000, what + ": 100000 frames")
                    receiver.send_signal(signal.SIGTERM)
                code = wait_exit(receiver, "the receiver with " + what)
            said = run.output(name + ".err")
            print("%s: exit code %s, %r" % (what, code, said[-160:]))
            check(code not in (0, None) and code > 0, "%s: a non-zero exit status, not a crash (%s)" % (what, code))
            check(path in said, "%s: standard error names the file: %r" % (what, said[-300:]))
            if afterwards == "capture":
                count, whole = capture_records(path)
                print("    the capture holds %d whole records in %d bytes" % (count, os.path.getsize(path)))
                check(whole and count > 0, "%s: the capture ends at a whole record (%d whole)" % (what, count))
            elif afterwards == "wav":
                print("    the recording holds %d frames" % expect_whole_wav(path))
            elif afterwards == "absent":
                check(not os.path.exists(path), "%s: no file was made" % what)
            else:
                check(os.path.getsize(path) == 0, "%s: no cut file is left (%d bytes)" % (what, os.path.getsize(path)))
            if not option.startswith("probe") and option != "/report=":
                incomplete = read_report(report_path)["outputs_incomplete"]
                check([entry["file"] for entry in incomplete] == [path] and incomplete[0]["problem"],
                      "%s: the report lists the file as incomplete: %s" % (what, incomplete))
        check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
    finally:
        run.finish()


# ---- Playing (/play) and a bounded delay (/latency=) ---------------------------

def take_in_recording(take, recording):
    """Where the frames of the take (32-bit float stereo, 8 bytes a frame)
    are in the recording of the sink: from its first frame that is not
    silence, each take frame in order, bit for bit. The tone never has a
    frame of two zeros, so silence between them is a gap where the device
    ran dry. (frames matched, the gaps as (take frame, frames of silence),
    the first foreign frame or None)."""
    frame = 8
    silence = bytes(frame)
    at = 0
    while at + frame <= len(recording) and recording[at:at + frame] == silence:
        at += frame
    matched, gaps, foreign = 0, [], None
    total = len(take) // frame
    while matched < total and at + frame <= len(recording):
        # whole runs at once, frame by frame only where they part
        run = min(total - matched, (len(recording) - at) // frame, 4096)
        if recording[at:at + run * frame] == take[matched * frame:(matched + run) * frame]:
            at += run * frame
            matched += run
            continue
        if recording[at:at + frame] == take[matched * frame:(matched + 1) * frame]:
            at += frame
            matched += 1
        elif recording[at:at + frame] == silence:
            began = at
            while at + frame <= len(recording) and recording[at:at + frame] == silence:
                at += frame
            gaps.append((matched, (at - began) // frame))
        else:
            foreign = matched
            break
    return matched, gaps, foreign


def receive_a_stream(run, seconds, receiver_options, sender_options=()):
    """The receiver for `seconds` beside the sender; its report."""
    report_path = run.path("report.json")
    receiver = run.start_receiver(["/seconds=%g" % seconds, "/report=" + run.program_path(report_path)] +
                                  list(receiver_options))
    sender = run.start(run.args.sender, list(sender_options), "sender.out")
    check(wait_exit(receiver, "the receiver", seconds + GENEROUS) == 0, "the receiver ended with exit code 0")
    check(run.close_sender(sender) == 0, "the sender ended with exit code 0")
    return read_report(report_path)


def receiver_said(run, word):
    """The lines of the (first) receiver's output that hold `word`."""
    return [line.strip() for line in run.output("receiver-0.out").splitlines() if word in line]


def wine_without_other_drivers(run):
    """Under Wine sound goes to the pulse driver alone: a machine with a
    sound card would otherwise be found through ALSA or OSS."""
    if run.args.wine:
        overrides = run.env.get("WINEDLLOVERRIDES", "")
        run.env["WINEDLLOVERRIDES"] = (overrides + ";" if overrides else "") + "winealsa.drv,wineoss.drv=d"


def first_two_channels(take, channels):
    """The take's frames (32-bit float, `channels` a frame) as the output
    plays them: their first two channels."""
    if channels == 2:
        return take
    width = 4 * channels
    return b"".join(take[at:at + 8] for at in range(0, len(take) - width + 1, width))


def case_play(args, latency_ms=None, rate=22050, channels=2):
    """/play into a private sound server's null sink at the stream's rate,
    recorded from its monitor: every frame of the /wav= take is in the
    recording, bit for bit, in order (of a stream of more than two channels,
    its first two); natively, silence between them only where the device or
    the ring ran dry, as the server or the receiver saw it. Under Wine its own
    audio thread fills silence when it runs late on a busy machine, which
    nothing tells of: gaps are counted there, not failed. With /latency= the
    ring waits no more than the target after the first second."""
    run = Run(args)
    wine_without_other_drivers(run)
    try:
        with SoundServer(rate) as server:
            run.env.update(server.client_env)
            recorder = server.record(run.path("recording.raw"))
            take_path = run.path("take.wav")
            options = ["/play", "/wav=" + run.program_path(take_path)]
            if latency_ms:
                options.append("/latency=%g" % latency_ms)
            sender_options = ([] if rate == 22050 else ["/sr=%d" % rate]) + ([] if channels == 2 else
                                                                              ["/ch=%d" % channels])
            report = receive_a_stream(run, 8, options, sender_options)
            # The receiver played out before it ended; the monitor records on.
            ended_at = recorder.size()
            wait_for(lambda: recorder.size() >= ended_at + rate * 8 // 5, "the recording of the last frames")
            recording = recorder.stop()
            underruns = server.underruns()
        with open(take_path, "rb") as take_file:
            take = first_two_channels(take_file.read()[58:], channels)
        play = report["play"]
        print("played %s, %d underruns at the server; ring wait after the first second %s" %
              (play, underruns, report["ring_wait_after_first_second_s"]))
        expect_clean_stream(report, rate, channels, 16, paced_by_device=True)
        check(play is not None and play["problem"] is None and play["opens"] == 1,
              "the output opened once and played throughout: %s" % play)
        check(play["frames_played"] == report["frames_consumed"], "every consumed frame was played: %d of %d" %
              (play["frames_played"], report["frames_consumed"]))
        matched, gaps, foreign = take_in_recording(take, recording)
        frames = len(take) // 8
        print("recording against the take: %d of %d frames identical, %d gaps %s" % (matched, frames, len(gaps),
                                                                                      gaps[:8]))
        check(frames == report["frames_consumed"] and frames > rate, "the take holds every consumed frame")
        check(foreign is None, "nothing but the take and silence in the recording (a foreign frame at take frame %s)"
              % foreign)
        check(matched == frames, "every frame of the take is in the recording, in order: %d of %d" %
              (matched, frames))
        witnessed = play["starved"] + play["dry_spells"] + underruns
        check(args.wine or len(gaps) <= witnessed, "a gap only where the device or the ring ran dry: %d gaps, %d starved writes, "
              "%d dry spells, %d underruns" % (len(gaps), play["starved"], play["dry_spells"], underruns))
        if latency_ms:
            steady = report["ring_wait_after_first_second_s"]
            check(latency_ms - 1000.0 / rate < report["latency_held_ms"] <= latency_ms,
                  "the target held as asked, in whole frames: %s" % report["latency_held_ms"])
            check(steady is not None and steady["max"] <= latency_ms / 1000.0,
                  "the ring waits at most %g ms after the first second: %s" % (latency_ms, steady))
    finally:
        run.finish()


class Peer:
    """A sender of our own on the layer's socket protocol: any message, with
    requests piled up in batches, as fast as the receiver answers."""

    def __init__(self, run):
        import socket
        self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.connection.connect(receiver_socket(run))
        self.connection.settimeout(GENEROUS)

    def send(self, messages, batch=200):
        answers = []
        for start in range(0, len(messages), batch):
            part = messages[start:start + batch]
            self.connection.sendall(b"".join(struct.pack("<IIQIHH", 0x31574C54, 1, 65, len(m), 9, 0) + b"c5456.1.1" + m
                                             for m in part))
            for _ in part:
                reply = b""
                while len(reply) < 16:
                    more = self.connection.recv(16 - len(reply))
                    check(more, "an answer to every message")
                    reply += more
                answers.append(struct.unpack("<IIq", reply)[2])
        return answers

    def close(self):
        self.connection.close()


def timed_block(stamp, rate, frames=1, bits=8, channels=1):
    """A type-3 block: its stamp's ten bytes as given."""
    header = bytearray(336)
    struct.pack_into("<Iii", header, 0, 0x80008000, 336, 3)
    struct.pack_into("<dii", header, 16, rate, bits, channels)
    struct.pack_into("<i", header, 40, frames)
    header[144:154] = stamp
    return bytes(header) + bytes(frames * channels * bits // 8)


def long_block(frames=1, rate=22050.0):
    """A type-1 block of 8-bit mono: frames without a stamp."""
    header = bytearray(144)
    struct.pack_into("<Iii", header, 0, 0x80008000, 144, 1)
    struct.pack_into("<dii", header, 16, rate, 8, 1)
    return bytes(header) + bytes(frames)


def extended(value):
    """The ten bytes of an x87 extended value that holds the integer or the double exactly."""
    if isinstance(value, int):
        if value == 0:
            return bytes(10)
        magnitude = abs(value)
        exponent = magnitude.bit_length() - 1
        return struct.pack("<QH", magnitude << (63 - exponent), ((value < 0) << 15) | (exponent + 16383))
    bits, = struct.unpack("<Q", struct.pack("<d", value))
    sign, exponent, fraction = bits >> 63, (bits >> 52) & 0x7FF, bits & ((1 << 52) - 1)
    if exponent == 0x7FF:
        return struct.pack("<QH", (1 << 63) | (fraction << 11), (sign << 15) | 0x7FFF)
    if exponent == 0 and fraction == 0:
        return struct.pack("<QH", 0, sign << 15)
    return struct.pack("<QH", (1 << 63) | (fraction << 11), (sign << 15) | (exponent - 1023 + 16383))


NOT_TIMES = [extended(float("nan")), extended(float("inf")), extended(float("-inf")),
             struct.pack("<QH", 1 << 62, 0x40FF),          # unnormal: the integer bit clear
             struct.pack("<QH", 1 << 63, 0),               # pseudo-denormal
             struct.pack("<QH", 0, 0x7FFF),                # pseudo-infinity
             struct.pack("<QH", 1 << 62, 0x7FFF)]          # pseudo-NaN


def case_stamps_hostile(args):
    """A peer's stamps that are no times, or times that put the model's
    figures beyond any count, against the real receiver: every stamp that is
    no time is a failure wherever it stands, and a block that only starts a
    model is not counted as checked; levels that would overflow are failures,
    not garbage figures (nor an abort in the sanitizer build); distinct tick
    values by the hundred thousand leave the receiver's memory flat."""
    check(not args.wine, "a native case")
    run = Run(args)
    run.env["ASAN_OPTIONS"] = run.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    try:
        start = 1766400000
        rows = [  # what, the messages, the figures expected of the report
            ("no-time stamps, the rate alternating by 1 Hz",
             [timed_block(NOT_TIMES[i % len(NOT_TIMES)], 22050.0 + i % 2, frames=100) for i in range(300)],
             {"stamp_blocks_checked": 300, "stamp_check_failures": 300}),
            ("no-time stamps, a type-1 block between",
             [m for i in range(300) for m in (timed_block(NOT_TIMES[i % len(NOT_TIMES)], 22050.0, frames=100),
                                              long_block())],
             {"stamp_blocks_checked": 300, "stamp_check_failures": 300}),
            ("good stamps, each starting a model",
             [timed_block(extended(start + i), 22050.0 + i % 2, frames=100) for i in range(300)],
             {"stamp_blocks_checked": 0, "stamp_check_failures": 0, "stamp_models": 300}),
            ("levels that grow by 8e15 frames a block (rate 1 Hz)",
             [timed_block(extended(i * 8 * 10**15), 1.0) for i in range(1, 1400)], {}),
            ("stamps of +1e30 and -1e30 s", [timed_block(extended((-1) ** i * 1e30), 22050.0) for i in range(200)], {}),
        ]
        for what, messages, expected in rows:
            report_path = run.path("stamps.json")
            receiver = run.start_receiver(["/consume=none", "/report=" + report_path])
            peer = Peer(run)
            answers = peer.send(messages)
            peer.close()
            check(all(answer > 0 for answer in answers[:300]), "%s: the blocks were taken in" % what)
            receiver.send_signal(signal.SIGTERM)
            code = wait_exit(receiver, "the receiver")
            report = read_report(report_path)
            figures = {key: report[key] for key in ("stamp_blocks_checked", "stamp_check_failures", "stamp_models",
                                                   "sender_backlog_frames", "read_time_lead_frames")}
            print("%s: exit code %s, %s" % (what, code, figures))
            check(code == 0, "%s: the receiver closed with exit code 0" % what)
            for key, value in expected.items():
                check(report[key] == value, "%s: %s is %s, not %s" % (what, key, report[key], value))
            for key in ("sender_backlog_frames", "read_time_lead_frames", "frames_per_tick"):
                spread = report[key]
                check(spread is None or all(abs(spread[k]) <= 2.0 ** 54 for k in ("min", "median", "max")),
                      "%s: %s are frames the stamps told, not an overflow: %s" % (what, key, spread))

        # Every block a tick of its own length, and its backlog too.
        receiver = run.start_receiver(["/consume=fast", "/report=" + run.path("ticks.json")])
        peer = Peer(run)
        stamp, sent, resident = start, 0, []
        began = time.monotonic()
        for part in range(10):
            messages = []
            for _ in range(20000):
                stamp += 1024 + sent
                sent += 1
                messages.append(timed_block(extended(stamp), 1.0))
            peer.send(messages)
            resident.append(resident_kib(receiver.pid))
        seconds = time.monotonic() - began
        peer.close()
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
        report = read_report(run.path("ticks.json"))
        print("%d blocks of distinct ticks in %.1f s (%.0f blocks/s); resident KiB after each 20000: %s" %
              (sent, seconds, sent / seconds, resident))
        print("frames per tick %s, backlog %s" % (report["frames_per_tick"], report["sender_backlog_frames"]))
        check(resident[-1] - resident[0] < 8 * 1024,
              "the receiver's memory stays flat: %d KiB after 20000 blocks, %d KiB after %d" %
              (resident[0], resident[-1], sent))
        ticks = report["frames_per_tick"]
        check(ticks is not None and ticks["min"] == 1025 and ticks["max"] > 1024 + sent // 2,
              "the least tick is told exactly, and the late ones are counted: %s" % ticks)
    finally:
        run.finish()


def case_play_without_a_server(args):
    """/play where no sound server answers: one line says so, and the
    receiver streams on at the real-time pace and writes its report. (Under
    Wine, with no other driver, waveOut has no driver at all.)"""
    run = Run(args)
    wine_without_other_drivers(run)
    try:
        run.env["PULSE_SERVER"] = "unix:" + run.path("no-server")
        config = run.path("client.conf")
        open(config, "w").close()
        run.env["PULSE_CLIENTCONFIG"] = config
        report = receive_a_stream(run, 6, ["/play"])
        said = receiver_said(run, "/play")
        reasons = ["no sound server or output device"] + (["no audio support"] if args.wine else [])
        check(len(said) == 1 and said[0] in ["tolvane-receiver: /play: %s; going on without sound" % reason
                                             for reason in reasons],
              "one line tells that there is no sound: %r" % said)
        expect_clean_stream(report, 22050, 2, 16)
        play = report["play"]
        check(play is not None and play["problem"] in reasons and play["opens"] == 0 and play["frames_played"] == 0,
              "the report tells why nothing played: %s" % play)
    finally:
        run.finish()


def case_play_reopens(args):
    """A change of rate and channel count in the middle of /play closes the
    output (its tail played out) and opens it again in the new format."""
    check(not args.wine, "a native case")
    run = Run(args)
    try:
        with SoundServer(22050) as server:
            run.env.update(server.client_env)
            report_path = run.path("report.json")
            receiver = run.start_receiver(["/seconds=10", "/play", "/report=" + report_path])
            first = run.start(args.sender, [], "sender.out")
            wait_for(lambda: "TxCount=40 " in sender_output(run), "two seconds of the first stream")
            check(run.close_sender(first) == 0, "the first sender ended with exit code 0")
            second = run.start(args.sender, ["/sr=48000", "/ch=1"], "second.out")
            check(wait_exit(receiver, "the receiver", 10 + GENEROUS) == 0, "the receiver ended with exit code 0")
            check(run.close_sender(second) == 0, "the second sender ended with exit code 0")
        report = read_report(report_path)
        play = report["play"]
        print("played %s" % play)
        check(report["sample_rate"] == 48000 and report["channels"] == 1, "the second stream came")
        check(play["opens"] == 2 and play["problem"] is None, "the output opened once per format: %s" % play)
        check(play["frames_played"] == report["frames_consumed"], "every consumed frame was played")
    finally:
        run.finish()


def expect_whole_take(path, report):
    """The WAV take's header tells the bytes that follow it, every consumed frame."""
    size = os.path.getsize(path)
    with open(path, "rb") as take:
        header = take.read(58)
    riff, data = int.from_bytes(header[4:8], "little"), int.from_bytes(header[54:58], "little")
    check(header[50:54] == b"data" and data == size - 58 and riff == size - 8,
          "the take's header tells the bytes that follow: %d data bytes and %d RIFF bytes in a file of %d" %
          (data, riff, size))
    check(wav_frames(path) == report["frames_consumed"], "the take holds every consumed frame: %d of %d" %
          (wav_frames(path), report["frames_consumed"]))


def case_play_server_stops(args):
    """/play into the private sound server, which is stopped (SIGSTOP) while it
    plays: the output is given up with one line and the report says so; the
    stream goes on at the real-time pace, whole; a close signal ends the
    receiver with its report and a whole take, the server still stopped, or
    resumed before. A close signal while the output is stalled, before it is
    given up, ends the receiver as well. (Under Wine the receiver ends at its
    /seconds= instead, which a key sent to its window beside the sender's
    does not reliably do.)"""
    run = Run(args)
    wine_without_other_drivers(run)
    rows = [  # what, whether the output is given up first, whether the server is resumed before the close signal
        ("closed while the server is stopped", True, False),
        ("closed after the server was resumed", True, True),
    ] + ([] if args.wine else [("closed while the output stalls", False, False)])
    try:
        for what, given_up, resume_first in rows:
            with SoundServer(22050) as server:
                run.env.update(server.client_env)
                report_path = run.path("stops.json")
                take_path = run.path("stops.wav")
                for path in (report_path, take_path):
                    if os.path.exists(path):
                        os.remove(path)
                output = "receiver-%d.out" % len(run.processes)
                receiver = run.start_receiver(["/play", "/wav=" + run.program_path(take_path),
                                               "/report=" + run.program_path(report_path)] +
                                              (["/seconds=10"] if args.wine else []))
                sender = run.start(args.sender, [], "sender.out")
                try:
                    wait_for(lambda: server.count("sink-inputs") >= 1, "%s: the output to open" % what)
                    time.sleep(2.0)  # playing
                    os.kill(server.pid, signal.SIGSTOP)
                    if given_up:
                        wait_for(lambda: "the output stopped playing" in run.output(output),
                                 "%s: the receiver to give the output up" % what)
                        if resume_first:
                            os.kill(server.pid, signal.SIGCONT)
                        time.sleep(2.0)  # the stream without sound
                    else:
                        time.sleep(0.5)  # stalled, not yet given up
                    if not args.wine:
                        receiver.send_signal(signal.SIGTERM)
                    code = wait_exit(receiver, "%s: the receiver" % what)
                finally:
                    os.kill(server.pid, signal.SIGCONT)
                check(code == 0, "%s: the receiver ended with exit code 0, not %s" % (what, code))
                check(run.close_sender(sender) == 0, "%s: the sender ended with exit code 0" % what)
            report = read_report(report_path)
            play = report["play"]
            print("%s: played %s, consumed %d frames in %.1f s" % (what, play, report["frames_consumed"],
                                                                   report["consume_seconds"]))
            expect_whole_take(take_path, report)
            if not given_up:
                continue
            said = [line.strip() for line in run.output(output).splitlines() if "/play" in line]
            check(said == ["tolvane-receiver: /play: the output stopped playing; going on without sound"],
                  "%s: one line tells that the output stopped: %r" % (what, said))
            check(play is not None and play["problem"] == "the output stopped playing" and play["opens"] == 1,
                  "%s: the report tells that the output stopped: %s" % (what, play))
            # The ring, which the sender keeps nearly full, may refuse a block
            # while the output stalls (a break in the tone where it does); the
            # rest goes on as in any stream.
            check(report["discontinuities"] <= report["blocks_refused"] and report["amplitude_errors"] == 0,
                  "%s: the tone held but where a block was refused: %d discontinuities, %d refused, "
                  "%d amplitude errors" % (what, report["discontinuities"], report["blocks_refused"],
                                           report["amplitude_errors"]))
            check(report["frames_consumed"] - play["frames_played"] >= 22050,
                  "%s: the stream was consumed on without sound, for the two seconds before the close: %d frames" %
                  (what, report["frames_consumed"] - play["frames_played"]))
            expect_stamps_agree(report)
    finally:
        run.finish()


class StandInServer:
    """A sound server's socket that takes connections and then never
    reads them, reads and never answers, or closes them at once."""

    def __init__(self, path, behaviour):
        import socket
        import threading
        self.behaviour = behaviour
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.connections = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        import socket
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                for connection in self.connections:
                    if self.behaviour == "reads":
                        try:
                            connection.setblocking(False)
                            while connection.recv(65536):
                                pass
                        except OSError:
                            pass
                continue
            if self.behaviour == "closes":
                connection.close()
            else:
                self.connections.append(connection)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for connection in self.connections:
            connection.close()
        self.listener.close()


def case_play_server_never_answers(args):
    """/play where a stand-in takes the connection and never answers (nor
    reads), or reads and never answers, or closes it: the receiver never
    waits for the output. One line says why there is no sound, and the
    stream is consumed at the real-time pace throughout."""
    run = Run(args)
    wine_without_other_drivers(run)
    rows = [  # the stand-in's behaviour, the reasons the receiver may give
        ("never reads", ["the output did not open within 500 ms"]),
        ("reads", ["the output did not open within 500 ms"]),
        ("closes", ["no sound server or output device"]),
    ]
    try:
        for behaviour, reasons in rows:
            socket_path = run.path("server-%s" % behaviour.replace(" ", "-"))
            stand_in = StandInServer(socket_path, behaviour)
            try:
                run.env["PULSE_SERVER"] = "unix:" + socket_path
                config = run.path("client.conf")
                open(config, "w").close()
                run.env["PULSE_CLIENTCONFIG"] = config
                output = "receiver-%d.out" % len(run.processes)
                report_path = run.path("report.json")
                if os.path.exists(report_path):
                    os.remove(report_path)
                report = receive_a_stream(run, 6, ["/play"])
            finally:
                stand_in.stop()
            said = [line.strip() for line in run.output(output).splitlines() if "/play" in line]
            if args.wine:
                reasons = reasons + ["no audio support", "no sound server or output device"]
            print("a stand-in that %s: %r, %d blocks, %d frames consumed in %.1f s" %
                  (behaviour, said, report["blocks"], report["frames_consumed"], report["consume_seconds"]))
            # The open may hold the stream for its deadline, once.
            shortfall = 22050 * report["consume_seconds"] - report["frames_consumed"]
            check(shortfall <= 22050 * (0.5 + 0.03 * report["consume_seconds"]),
                  "a stand-in that %s: consumed at the stream's rate but for the open's 0.5 s: %.0f frames short" %
                  (behaviour, shortfall))
            expect_clean_stream(report, 22050, 2, 16, paced_by_device=True)
            check(len(said) == 1 and said[0] in ["tolvane-receiver: /play: %s; going on without sound" % reason
                                                 for reason in reasons],
                  "a stand-in that %s: one line tells why there is no sound: %r" % (behaviour, said))
            play = report["play"]
            check(play is not None and play["problem"] in reasons and play["opens"] == 0,
                  "a stand-in that %s: the report tells why nothing played: %s" % (behaviour, play))
    finally:
        run.finish()


def case_replay_streams(args):
    """A capture larger than the probe may map (ulimit -v 512 MiB) replays in
    full, its records read one at a time: the probe's peak memory does not
    grow with the capture's length."""
    check(not args.wine and args.probe, "a native case, with the probe (--probe)")
    run = Run(args)
    try:
        receiver = run.start_receiver(["/consume=none"])
        big = run.path("big.tvcap")
        message = bytearray(1 << 20)  # not an audio message: answered 0 at once
        now = time.time()
        records = 640
        with open(big, "wb") as capture:
            capture.write(b"TVCAP001")
            for i in range(records):
                capture.write(struct.pack("<IdQIi", 28 + len(message), now + i * 1e-4, 65, len(message), 0))
                capture.write(message)
        small = run.path("small.tvcap")
        with open(big, "rb") as source, open(small, "wb") as capture:
            capture.write(source.read(8 + 16 * (28 + len(message))))
        peaks = {}
        for name, path, limit in (("16 records", small, None), ("640 records", big, None),
                                  ("640 records under ulimit -v 524288", big, 512 << 20)):
            if limit is not None and args.sanitizer:
                print("skipped: %s (a sanitizer's shadow memory needs more address space)" % name)
                continue
            command = [args.probe, "/replay=" + path, "/fast"]
            if limit is not None:
                command = ["prlimit", "--as=%d" % limit, "--"] + command
            with open(run.path("replay.out"), "wb") as output:
                probe = subprocess.Popen(command, env=run.env, stdout=output, stderr=subprocess.STDOUT)
            # The peak of the program's own memory (VmHWM), read until it ends.
            peaks[name] = 0
            until = time.monotonic() + 4 * GENEROUS
            while probe.poll() is None and time.monotonic() < until:
                peaks[name] = max(peaks[name], peak_resident_kib(probe.pid) or 0)
                time.sleep(0.01)
            code = wait_exit(probe, "the replay of " + name)
            said = run.output("replay.out")
            print("%s: exit code %d, peak resident %d KiB, %r" % (name, code, peaks[name], said.splitlines()[-1:]))
            check(code == 0 and "replay: %s messages, 0 answered differently" % name.split()[0] in said,
                  "%s: the whole capture was replayed (exit code %d): %r" % (name, code, said[-300:]))
        check(peaks["640 records"] < peaks["16 records"] + 16 * 1024,
              "the replay's peak memory is independent of the capture's length: %d KiB for 16 records, "
              "%d KiB for 640 of 1 MiB" % (peaks["16 records"], peaks["640 records"]))
    finally:
        run.finish()


def case_latency_at_8000(args):
    """/latency=250 at 8000 samples/s: the sender is told only the room
    below 250 ms, so no block outgrows what the consumer frees and none is
    refused (the whole free room refuses four in ten seconds)."""
    run = Run(args)
    try:
        report = receive_a_stream(run, 10, ["/latency=250"], ["/sr=8000"])
        steady = report["ring_wait_after_first_second_s"]
        print("blocks %d, refused %d, ring wait after the first second %s" % (report["blocks"],
                                                                            report["blocks_refused"], steady))
        expect_clean_stream(report, 8000, 2, 16)
        check(steady is not None and steady["max"] <= 0.250, "the ring waits at most 250 ms: %s" % steady)
    finally:
        run.finish()


def case_latency_floor(args):
    """/latency=50 at 22050 samples/s is below the floor of a tick and 30 ms
    for a late one (80 ms): one line says so, and the floor is held."""
    run = Run(args)
    try:
        report = receive_a_stream(run, 6, ["/latency=50"])
        said = receiver_said(run, "/latency")
        check(len(said) == 1 and "below the floor of 80 ms at 22050 samples/s" in said[0],
              "one line tells the floor: %r" % said)
        steady = report["ring_wait_after_first_second_s"]
        expect_clean_stream(report, 22050, 2, 16)
        check(abs(report["latency_held_ms"] - 1764 / 22.05) < 1e-6, "the floor held: %s" % report["latency_held_ms"])
        # A tick that finds less room than its least frames below the ring's low mark is given
        # them: the ring may hold up to 1024 frames above its target for that tick.
        check(steady is not None and steady["max"] <= (report["latency_held_ms"] + 1024 / 22.05) / 1000.0,
              "the ring waits at most the floor and a tick's least frames: %s" % steady)
    finally:
        run.finish()


def case_latency_other_channels(args):
    """/latency=150 against a sender of a fixed channel count other than the
    ring's: a 4-channel 32-bit sender into /ch=1 and into /sr=8000 (stereo),
    and a 1-channel one into /sr=8000. Each starts (the room is figured in
    the sender's channels), no block is refused, no taken block is answered
    0 (the sender's BufSpace=000000), and the ring never holds more than the
    target after its first block."""
    for receiver_options, sender_options, rate, channels, bits in (
            (["/ch=1"], ["/ch=4", "/dt=32"], 22050, 4, 32),
            (["/sr=8000"], ["/ch=4", "/dt=32"], 8000, 4, 32),
            (["/sr=8000"], ["/ch=1"], 8000, 1, 16)):
        run = Run(args)
        try:
            report = receive_a_stream(run, 5, ["/latency=150"] + receiver_options, sender_options)
            answers = [line for line in sender_output(run).splitlines() if "BufSpace=" in line]
            print("%s against %s: %d blocks, %d refused, ring wait %s; sender lines %d" % (
                receiver_options, sender_options, report["blocks"], report["blocks_refused"],
                report["ring_wait_s"], len(answers)))
            expect_clean_stream(report, rate, channels, bits)
            check(answers and not any("BufSpace=000000" in line for line in answers),
                  "no block answered 0: %r" % [line for line in answers if "BufSpace=000000" in line][:3])
            held = report["latency_held_ms"]
            check(held is not None and report["ring_wait_s"]["max"] <= held / 1000.0 + 1e-9,
                  "the ring held at most the target of %s ms: %s" % (held, report["ring_wait_s"]))
        finally:
            run.finish()


def case_probe_against_a_target(args):
    """The probe against /latency=: the free space is the room below the
    target by design, so exactly the two rows on the whole ring's room fail,
    and the row on room for the block checks and the block checks do not run
    (a block taken in is answered at least 1, which no query 4 then answers:
    the probe sees that the answer is not the free space)."""
    check(args.probe, "the probe's path (--probe)")
    run = Run(args)
    try:
        receiver = run.start_receiver(["/consume=none", "/latency=150"])
        report_path = run.path("probe.json")
        code = run_probe(run, ["/report=" + run.program_path(report_path)], "probe.out")
        report = read_report(report_path)
        failed = [row["behaviour"] for row in report["checks"] if row["result"] == "FAIL"]
        print("probe: %d passed, failed: %s" % (report["passed"], failed))
        check(code == 1, "the probe exits 1")
        skipped = [row["behaviour"] for row in report["checks"] if row["result"] == "skipped"]
        check(failed == ["reports free space and fill level that add up to 65535",
                         "reports free space and fill level that move with a block"],
              "the two rows on the room fail, no other: %s" % failed)
        check("has room for the block checks" in skipped, "the row on room for the block checks is skipped: %s"
              % skipped)
        receiver.send_signal(signal.SIGTERM)
        check(wait_exit(receiver, "the receiver") == 0, "the receiver closed with exit code 0")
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
        output = run.output("dll.out")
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
    "second_receiver": case_second_receiver,
    "pause_under_wine": case_pause_under_wine,
    "fault_receiver_killed": case_receiver_killed_in_a_block,
    "fault_receiver_stalls": case_receiver_stalls,
    "fault_sender_killed": case_sender_killed_in_a_call,
    "fault_pests": case_pests_beside_the_sender,
    "fault_close_silent_receiver": lambda a: case_close_while_the_receiver_hangs(a, "silent"),
    "fault_close_stopped_receiver": lambda a: case_close_while_the_receiver_hangs(a, "stopped"),
    "close_requests_at_once": case_close_requests_at_once,
    "fault_connect_and_close_loops": case_connect_and_close_loops,
    "fault_many_sender_names": case_many_sender_names,
    "probe": lambda a: case_probe(a, "none"),
    "probe_tolerant": lambda a: case_probe(a, "realtime"),
    "capture_replay": case_capture_and_replay,
    "output_links": case_output_links,
    "replay_untrusted": case_replay_untrusted,
    "output_faults": case_output_faults,
    "stamps_hostile": case_stamps_hostile,
    "replay_streams": case_replay_streams,
    "wow64_copydata": case_wow64_copydata,
    "program_info": case_program_info,
    "play": case_play,
    "play_latency": lambda a: case_play(a, latency_ms=150),
    "play_latency_48000": lambda a: case_play(a, latency_ms=150, rate=48000),
    "play_four_channels": lambda a: case_play(a, channels=4),
    "play_without_a_server": case_play_without_a_server,
    "play_reopens": case_play_reopens,
    "play_server_stops": case_play_server_stops,
    "play_server_never_answers": case_play_server_never_answers,
    "latency_at_8000": case_latency_at_8000,
    "latency_floor": case_latency_floor,
    "latency_other_channels": case_latency_other_channels,
    "probe_against_a_target": case_probe_against_a_target,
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
    parser.add_argument("--show-text-peer", help="show_text_peer.exe of the Windows build")
    parser.add_argument("--dll-receiver", help="receiver_dll.exe, which loads tolvane.dll by name")
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--artifacts")
    parser.add_argument("--sanitizer", default="", help="the sanitizer the programs were built with, if any")
    args = parser.parse_args()
    return outcome("e2e", lambda: CASES[args.case](args))


if __name__ == "__main__":
    sys.exit(main())
