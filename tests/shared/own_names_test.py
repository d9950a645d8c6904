#!/usr/bin/env python3
"""The shared library's calls stay inside it.

    own_names_test.py --program OWN_NAMES --sender TOLVANE

OWN_NAMES (own_names.c) defines Sleep and GetTickCount of its own, links the
shared library and opens a callback receiver; the sender streams into it for
a few seconds of frames. The library must not call the program's functions
(each call is counted), and the stream must go as with any receiver: blocks
came, none refused. Runs in a socket directory of its own.
Prints "1 passed, 0 failed" or "0 passed, 1 failed".
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, Failure, check, outcome, receiver_window_in, wait_exit, wait_for  # noqa: E402

SUMMARY = re.compile(r"own Sleep (\d+), own GetTickCount (\d+), blocks (\d+), refused (\d+), frames (\d+)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--seconds", type=float, default=4.0)
    args = parser.parse_args()

    def case():
        scratch = tempfile.mkdtemp(prefix="tolvane-own-names-")
        env = dict(os.environ, TOLVANE_WIN32_DIR=os.path.join(scratch, "w"))
        os.mkdir(env["TOLVANE_WIN32_DIR"], 0o700)
        processes = []
        try:
            receiver = subprocess.Popen([args.program, str(args.seconds)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            processes.append(receiver)
            wait_for(lambda: receiver_window_in(env["TOLVANE_WIN32_DIR"]) or receiver.poll() is not None,
                     "the program's window")
            check(receiver.poll() is None, "the program made its window")
            sender = subprocess.Popen([args.sender], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(sender)
            code = wait_exit(receiver, "the program", args.seconds + GENEROUS)
            said = receiver.stdout.read()
            sender.send_signal(signal.SIGINT)
            wait_exit(sender, "the sender")
            print(said.strip())
            found = SUMMARY.search(said)
            check(code == 0 and found, "the program ended with 0 and its figures (exit code %d)" % code)
            sleeps, ticks, blocks, refused, frames = (int(value) for value in found.groups())
            check(frames >= args.seconds * 22050, "the stream came: %d frames" % frames)
            check(sleeps == 0 and ticks == 0,
                  "the library called the program's own Sleep %d times and GetTickCount %d times" % (sleeps, ticks))
            check(blocks > 0 and refused == 0, "%d blocks came, %d of them refused" % (blocks, refused))
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            shutil.rmtree(scratch, ignore_errors=True)

    return outcome("own names", case)


if __name__ == "__main__":
    sys.exit(main())
