#!/usr/bin/env python3
"""The delay a listener hears: tolvane beside tolvane-receiver /play into a
private sound server's null sink (scripts/sound_server.py, never the
machine's own server), its monitor recorded with the time of each read.

    scripts/heard.py [--bin BUILD] [--rate R] [--seconds S] [--pause] [--load N] [--wine] [-- RECEIVER OPTIONS]

A frame's generation is the moment its tick sent it. The sender's stamps
are its sample clock (advanced by the frames it makes, not by the wall
clock), so they tell when frames were due, not when a tick sent them; the
receiver's capture (/capture=) gives each block's arrival at the window,
which the sender's synchronous call waits for (tens of microseconds after
the send), and the block's samples. A frame is heard when the monitor gives
it: the read's time, less the frames after it in that read. Frames are
matched by content (16-bit samples played as float, s / 32767, come back exactly), in
order; a recorded frame of silence between the stream's frames, or a frame
that is not the next one, is a gap. Nothing on the wire or in the sender
changes: the capture is the receiver's own option.

Prints one JSON object: the heard delay (median, p95, max in ms), gaps,
the intervals between the sender's ticks as they arrived (ms), the pause
(from the key P to the last frame heard before it), the receiver's and the
sender's CPU seconds, and the receiver's report figures that count.
"""

import argparse
import bisect
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sound_server import SoundServer, interrupt  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENEROUS = 60.0


class TimedRecorder:
    """parec of the null sink's monitor, each read kept with its time."""

    def __init__(self, server):
        self.rate = server.rate
        self.reads = []  # (time.time() after the read, bytes)
        self.process = subprocess.Popen(
            ["parec", "-d", "t.monitor", "--format=float32le", "--rate=%d" % server.rate, "--channels=2", "--raw",
             "--latency-msec=5"], env=dict(os.environ, **server.client_env), stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        until = time.monotonic() + GENEROUS
        while server.count("source-outputs") < 1 and self.process.poll() is None and time.monotonic() < until:
            time.sleep(0.05)

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 16)
            if not data:
                return
            self.reads.append((time.time(), data))

    def stop(self):
        interrupt(self.process)
        self.thread.join(GENEROUS)
        return self.reads


def read_capture(path):
    """The blocks of a capture: (arrival s, frames as 32-bit keys of two 16-bit samples)."""
    blocks = []
    with open(path, "rb") as capture:
        data = capture.read()
    at = 8
    while at + 28 <= len(data):
        size, arrival = struct.unpack_from("<Id", data, at)
        message = data[at + 28:at + size]
        at += size
        if len(message) < 48 or struct.unpack_from("<I", message, 0)[0] != 0x80008000:
            continue
        header, kind = struct.unpack_from("<ii", message, 4)
        if kind != 3:
            continue
        bits, channels = struct.unpack_from("<ii", message, 24)
        if bits != 16 or channels != 2:
            raise SystemExit("heard: only 16-bit stereo streams are matched (saw %d bits, %d channels)" %
                             (bits, channels))
        samples = array("H")
        samples.frombytes(message[header:header + (len(message) - header) // 4 * 4])
        keys = [(samples[i] << 16) | samples[i + 1] for i in range(0, len(samples), 2)]
        if keys:
            blocks.append((arrival, keys))
    return blocks


def recorded_keys(reads, rate, scale=32767.0):
    """Each recorded frame as a key and the time it was heard; `scale` the
    player's float of a 16-bit sample (the receiver's s / 32767, the sound
    server's s / 32768)."""
    data = b"".join(chunk for _, chunk in reads)
    floats = array("f")
    floats.frombytes(data[:len(data) // 8 * 8])
    keys = []
    for i in range(0, len(floats), 2):
        left = int(round(floats[i] * scale)) & 0xFFFF
        right = int(round(floats[i + 1] * scale)) & 0xFFFF
        keys.append((left << 16) | right)
    heard = []
    end = 0
    for read_at, chunk in reads:
        begin, end = end, end + len(chunk)
        first, last = begin // 8, min(end // 8, len(keys))
        for frame in range(first, last):
            heard.append(read_at - (last - 1 - frame) / rate)
    return keys, heard[:len(keys)]


def spread(values):
    if not values:
        return None
    ordered = sorted(values)
    at = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return {"median": at(0.5), "p95": at(0.95), "p99": at(0.99), "max": ordered[-1], "min": ordered[0],
            "count": len(ordered)}


def match(blocks, keys, heard, pause_window=None):
    """The heard delay of each matched frame (s), and the gaps."""
    stream, starts, sent = [], [], []
    for arrival, frames in blocks:
        starts.append(len(stream))
        sent.append(arrival)
        stream.extend(frames)
    delays = []
    silences = jumps = 0
    silence_at = []  # (s into the recording, frames)
    silent_run = 0
    k = -1
    block = 0
    n = len(stream)
    for j, key in enumerate(keys):
        if key == 0:
            silent_run += 1
            continue
        if 0 <= k < n - 1 and stream[k + 1] == key:
            k += 1
        else:
            found = -1
            lo = max(0, k + 1)
            for lo_hi in ((lo, min(n, lo + 4 * 48000)),):
                start = lo_hi[0]
                while True:
                    try:
                        candidate = stream.index(key, start, lo_hi[1])
                    except ValueError:
                        break
                    if stream[candidate:candidate + 4] == keys[j:j + 4]:
                        found = candidate
                        break
                    start = candidate + 1
                if found >= 0:
                    break
            if found < 0:
                silent_run = 0
                continue  # not the stream's (the pad at a close, say)
            if k >= 0:
                jumps += 1
            k = found
            block = bisect.bisect_right(starts, k) - 1
        if silent_run and k > 0:
            in_pause = pause_window and pause_window[0] <= heard[j] <= pause_window[1]
            if not in_pause:
                silences += 1
                silence_at.append((round(heard[j] - heard[0], 3), silent_run))
        silent_run = 0
        while block + 1 < len(starts) and starts[block + 1] <= k:
            block += 1
        delays.append(heard[j] - sent[block])
    return delays, silences, jumps, silence_at, n


def receiver_figures(report_path):
    try:
        with open(report_path) as report:
            data = json.load(report)
    except (OSError, ValueError):
        return None
    keep = ("blocks", "blocks_refused", "latency_held_ms", "discontinuities", "stamp_check_failures",
            "stamp_blocks_checked")
    figures = {key: data.get(key) for key in keep}
    play = data.get("play") or {}
    figures["play_starved"] = play.get("starved")
    figures["play_dry_spells"] = play.get("dry_spells")
    return figures


def ticks(arrivals):
    """The sender's ticks as their blocks arrived: the intervals (ms) between
    ticks that sent, the ticks that sent nothing (an interval of two or more
    periods), and each tick's lateness against the 50 ms grid of the one
    before it."""
    intervals = [1e3 * (b - a) for a, b in zip(arrivals, arrivals[1:])]
    periods = [max(1, int(round(i / 50.0))) for i in intervals]
    late = [i - 50.0 * p for i, p in zip(intervals, periods)]
    return {"interval_ms": spread(intervals), "skipped": sum(p - 1 for p in periods),
            "late_ms": spread(late)}


def load_processes(count):
    """`count` busy processes, one a core: a loaded machine."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


class WineSession:
    """A Wine prefix of its own and a virtual display for the Windows build:
    the programs' sound goes through Wine's pulse driver alone."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        read, write = os.pipe()
        self.display = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp"], pass_fds=(write,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = os.read(read, 64).decode().strip()
        os.close(read)
        self.env = {"WINEPREFIX": self.prefix, "DISPLAY": ":" + number, "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "winealsa.drv,wineoss.drv=d;winemenubuilder.exe=d"}
        subprocess.run(["wineboot", "-i"], env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, **self.env), timeout=300)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=GENEROUS)
        self.display.terminate()
        self.display.wait()


def measure(bin_dir, rate, receiver_options, seconds=60.0, pause=False, load=0, sender_options=(), play=True,
            wine=False):
    suffix = ".exe" if wine else ""
    sender_path = os.path.join(bin_dir, "sender", "tolvane" + suffix)
    receiver_path = os.path.join(bin_dir, "receiver", "tolvane-receiver" + suffix)
    scratch = tempfile.mkdtemp(prefix="tolvane-heard-")
    session = WineSession(scratch) if wine else None
    seen = (lambda path: "Z:" + path.replace("/", "\\")) if wine else (lambda path: path)
    launch = ["wine"] if wine else []
    pause = pause and not wine  # the key reaches a program's terminal, and under Wine there is none
    layer = tempfile.mkdtemp(prefix="tvh.", dir="/tmp")  # short: the layer's socket paths
    capture = os.path.join(scratch, "take.tvcap")
    report = os.path.join(scratch, "report.json")
    loaders = load_processes(load)
    result = {"rate": rate, "receiver_options": list(receiver_options), "seconds": seconds, "load": load}
    master = slave = None
    try:
        with SoundServer(rate) as server:
            env = dict(os.environ, TOLVANE_WIN32_DIR=layer, **server.client_env)
            if session:
                env.update(session.env)
            recorder = TimedRecorder(server) if play else None
            receiver = subprocess.Popen(
                launch + [receiver_path, "/sr=%d" % rate, "/seconds=%g" % seconds, "/capture=" + seen(capture),
                          "/report=" + seen(report)] +
                (["/play"] if play else []) + list(receiver_options),
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3.0 if wine else 0.5)
            master, slave = pty.openpty()
            sender = subprocess.Popen(launch + [sender_path] + list(sender_options), env=env,
                                      stdin=slave, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pause_at = None
            if pause:
                time.sleep(seconds / 2)
                os.write(master, b"p")
                pause_at = time.time()
                time.sleep(1.5)
                os.write(master, b"p")
            _, status, usage = os.wait4(receiver.pid, 0)
            receiver.returncode = os.waitstatus_to_exitcode(status)
            result["receiver_cpu_s"] = usage.ru_utime + usage.ru_stime
            if session:
                session.stop()
            sender.send_signal(signal.SIGTERM)
            try:
                _, _, usage = os.wait4(sender.pid, 0)
                result["sender_cpu_s"] = usage.ru_utime + usage.ru_stime
            except ChildProcessError:
                result["sender_cpu_s"] = None  # ended with the Wine session and waited for there
            sender.returncode = 0
            reads = recorder.stop() if recorder else []
            result["underruns"] = server.underruns()
        blocks = read_capture(capture)
        arrivals = [arrival for arrival, _ in blocks]
        if pause_at is not None:
            arrivals = [a for a in arrivals if a < pause_at]  # the ticks before the pause
        result["ticks"] = ticks(arrivals)
        result["receiver"] = receiver_figures(report)
        if play:
            keys, heard = recorded_keys(reads, rate)
            window = (pause_at, pause_at + 1.5 + 1.0) if pause_at else None
            delays, silences, jumps, silence_at, total = match(blocks, keys, heard, window)
            heard_ms = spread([1e3 * d for d in delays])
            result["heard_ms"] = heard_ms
            result["gaps"] = {"silences": silences, "jumps": jumps, "silences_at": silence_at[:10]}
            result["frames"] = {"sent": total, "heard": len(delays)}
            if pause_at is not None:
                # the last frame of the stream heard before the silence the key made
                last = None
                for j in range(len(keys)):
                    if heard[j] >= pause_at and keys[j] == 0 and j > 0 and keys[j - 1] != 0:
                        last = heard[j - 1]
                        break
                result["pause_heard_ms"] = None if last is None else 1e3 * (last - pause_at)
        return result
    finally:
        for process in loaders:
            process.kill()
            process.wait()
        if session:
            session.stop()
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(layer, ignore_errors=True)


def measure_gstreamer(rate, seconds=60.0):
    """The peer: GStreamer's audiotestsrc (live, white noise, so that frames
    are told apart by content) ! pulsesink buffer-time=150000 into the same
    kind of private server, its frames teed to a file. A buffer's generation
    is when it passes an identity element right after the source (its
    last-message, read from a terminal so that each line comes at once)."""
    import re
    scratch = tempfile.mkdtemp(prefix="tolvane-heard-gst-")
    samples_path = os.path.join(scratch, "sent.raw")
    per_buffer = rate // 100
    pipeline = ("audiotestsrc is-live=true wave=white-noise samplesperbuffer=%d ! "
                "audio/x-raw,format=S16LE,rate=%d,channels=2 ! identity silent=false ! tee name=t ! "
                "queue ! pulsesink buffer-time=150000 t. ! queue ! filesink location=%s" %
                (per_buffer, rate, samples_path))
    passed = []  # (time, first frame)
    master = slave = None
    try:
        with SoundServer(rate) as server:
            recorder = TimedRecorder(server)
            master, slave = pty.openpty()
            gst = subprocess.Popen(["gst-launch-1.0", "-v"] + pipeline.split(), stdout=slave, stderr=slave,
                                   env=dict(os.environ, **server.client_env))
            os.close(slave)
            slave = None
            pattern = re.compile(rb"offset: (\d+), offset_end")
            text = b""
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                try:
                    data = os.read(master, 1 << 16)
                except OSError:
                    break
                now = time.time()
                text += data
                lines = text.split(b"\n")
                text = lines.pop()
                for line in lines:
                    found = pattern.search(line)
                    if found and b"identity" in line:
                        passed.append((now, int(found.group(1))))
            interrupt(gst)
            reads = recorder.stop()
        sent = array("H")
        with open(samples_path, "rb") as sent_file:
            data = sent_file.read()
        sent.frombytes(data[:len(data) // 4 * 4])
        frames = [(sent[i] << 16) | sent[i + 1] for i in range(0, len(sent), 2)]
        origin = passed[0][1] if passed else 0
        blocks = []
        for at, (when, offset) in enumerate(passed):
            first = offset - origin
            end = passed[at + 1][1] - origin if at + 1 < len(passed) else len(frames)
            if 0 <= first < end <= len(frames):
                blocks.append((when, frames[first:end]))
        keys, heard = recorded_keys(reads, rate, 32768.0)
        delays, silences, jumps, _, total = match(blocks, keys, heard)
        return {"rate": rate, "heard_ms": spread([1e3 * d for d in delays]), "frames": {"sent": total,
                "heard": len(delays)}}
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--rate", type=int, default=22050)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--pause", action="store_true")
    parser.add_argument("--load", type=int, default=0, help="busy processes beside the run")
    parser.add_argument("--no-play", action="store_true")
    parser.add_argument("--gstreamer", action="store_true", help="the peer instead of tolvane")
    parser.add_argument("--wine", action="store_true", help="the Windows build (--bin build/win32) under Wine")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    if args.gstreamer:
        print(json.dumps(measure_gstreamer(args.rate, args.seconds), indent=1))
        return
    print(json.dumps(measure(args.bin, args.rate, args.options, args.seconds, args.pause, args.load,
                             play=not args.no_play, wine=args.wine), indent=1))


if __name__ == "__main__":
    main()
