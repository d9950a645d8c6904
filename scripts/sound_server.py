#!/usr/bin/env python3
"""A private, headless sound server for tests and benchmarks: a PulseAudio
server of its own (own runtime, home and state directories) with one null
sink "t" at the stream's rate in 32-bit float, so that what is played there
can be recorded from its monitor exactly as it was played, without a sound
card and without touching the user's own sound server.

    with SoundServer(rate) as server:
        env.update(server.client_env)        # PULSE_SERVER and friends for the clients
        recorder = server.record(path)       # parec of t.monitor, raw float32le stereo
        ...
        recorder.stop()
        server.underruns()                   # how often the server ran out of a stream's frames

The server runs as a child of its owner, stopped by its pid, and is told to
end (SIGTERM, PR_SET_PDEATHSIG) when the thread that started it ends: an
owner that is killed (SIGKILL) leaves no server behind. As a command, `sound_server.py RATE -- COMMAND...` runs COMMAND with
the clients' environment and stops the server after it.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GENEROUS = 60.0  # seconds: the longest anything here may take on a loaded machine
MOST_SOCKET_PATH = 107  # bytes of a Unix socket's path (sun_path)


class SoundServerError(Exception):
    pass


def _wait_for(condition, what, deadline=GENEROUS):
    until = time.monotonic() + deadline
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.05)
    raise SoundServerError("timed out waiting for " + what)


def _end_with_owner(owner):
    """In the server's process before it runs: SIGTERM once the thread that
    started it ends, however it ends."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0 or os.getppid() != owner:
        os._exit(126)  # no way to end with the owner, or the owner ended before the call


def interrupt(process, deadline=GENEROUS):
    """Ends `process` as Ctrl-C would, killing it when it has not ended by the deadline."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Recorder:
    """parec of the null sink's monitor into a file."""

    def __init__(self, server, path):
        self.path = path
        self.output = open(path, "wb")
        self.process = subprocess.Popen(
            ["parec", "-d", "t.monitor", "--format=float32le", "--rate=%d" % server.rate, "--channels=2", "--raw",
             "--latency-msec=10"], env=dict(os.environ, **server.client_env), stdout=self.output,
            stderr=subprocess.DEVNULL)
        # Recording once the server counts the recorder among its streams.
        _wait_for(lambda: server.count("source-outputs") >= 1 or self.process.poll() is not None,
                  "the recorder to connect")
        if self.process.poll() is not None:
            raise SoundServerError("parec ended at once (exit code %s)" % self.process.returncode)

    def size(self):
        self.output.flush()
        return os.path.getsize(self.path)

    def stop(self):
        interrupt(self.process)
        self.output.close()
        with open(self.path, "rb") as recording:
            return recording.read()


class SoundServer:
    def __init__(self, rate):
        if shutil.which("pulseaudio") is None or shutil.which("parec") is None:
            raise SoundServerError("pulseaudio and parec are needed (Debian: pulseaudio, pulseaudio-utils)")
        self.rate = int(rate)
        self.root = tempfile.mkdtemp(prefix="tolvane-pulse-")
        if len(os.path.join(self.root, "run", "pulse", "native")) > MOST_SOCKET_PATH:
            # The server's socket would not fit a socket address under this
            # TMPDIR: a folder of the same kind with a short path instead.
            os.rmdir(self.root)
            self.root = tempfile.mkdtemp(prefix="tvp.", dir="/tmp")
        runtime = os.path.join(self.root, "run")
        self.pulse_dir = os.path.join(runtime, "pulse")
        for folder in (runtime, self.pulse_dir, os.path.join(self.root, "home"), os.path.join(self.root, "state")):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        self.socket = os.path.join(self.pulse_dir, "native")
        self.log = os.path.join(self.root, "server.log")
        self.pid = None
        server_env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=os.path.join(self.root, "home"),
                          PULSE_RUNTIME_PATH=self.pulse_dir, PULSE_STATE_PATH=os.path.join(self.root, "state"))
        server_env.pop("PULSE_SERVER", None)
        client_config = os.path.join(self.root, "client.conf")
        open(client_config, "w").close()
        # What a client (and Wine) needs to find this server and nothing else.
        self.client_env = {"PULSE_SERVER": "unix:" + self.socket, "PULSE_CLIENTCONFIG": client_config,
                           "PULSE_COOKIE": os.path.join(self.root, "cookie")}
        command = ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                   "--log-target=file:" + self.log, "--log-level=debug",
                   "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
                   # norewinds: a rewind would play some frames twice into the monitor
                   "-L", "module-null-sink sink_name=t rate=%d format=float32le channels=2 norewinds=1" % self.rate]
        self.process = None
        errors_path = os.path.join(self.root, "server.err")
        try:
            owner = os.getpid()
            with open(errors_path, "wb") as errors:
                self.process = subprocess.Popen(command, env=server_env, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=errors,
                                                preexec_fn=lambda: _end_with_owner(owner))
            self.pid = self.process.pid
            _wait_for(lambda: os.path.exists(self.socket) or self.process.poll() is not None, "the server's socket")
            if self.process.poll() is not None:
                with open(errors_path, errors="replace") as said:
                    raise SoundServerError("pulseaudio did not start (exit code %s): %s"
                                           % (self.process.returncode, said.read()[-300:]))
            _wait_for(lambda: self.count("sinks") >= 1, "the null sink")
        except BaseException:
            self.stop()
            raise

    def count(self, kind):
        """Entries of `pactl list short KIND`."""
        listed = subprocess.run(["pactl", "list", "short", kind], env=dict(os.environ, **self.client_env),
                                capture_output=True, text=True, timeout=GENEROUS)
        return len(listed.stdout.splitlines()) if listed.returncode == 0 else 0

    def record(self, path):
        return Recorder(self, path)

    def underruns(self):
        """How often a playing stream ran out of frames, as the server logged it."""
        try:
            with open(self.log, errors="replace") as log:
                return sum(1 for line in log if "Implicit underrun of" in line)
        except OSError:
            return 0

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=GENEROUS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        self.pid = None
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: sound_server.py RATE -- COMMAND [ARGUMENT...]")
    with SoundServer(int(sys.argv[1])) as server:
        # TOLVANE_TEST_SINK: the null sink that the command may play to and record from;
        # TOLVANE_TEST_SERVER_PID: the server's, for a command that stops it (SIGSTOP) and resumes it.
        env = dict(os.environ, TOLVANE_TEST_SINK="t", TOLVANE_TEST_SERVER_PID=str(server.pid), **server.client_env)
        return subprocess.run(sys.argv[3:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
