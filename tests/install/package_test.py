#!/usr/bin/env python3
"""What a user of the installed project sees.

    package_test.py consume --build DIR --source DIR --version X.Y.Z
                    [--wine --toolchain FILE --bits 32|64 [--sender PATH]]
    package_test.py deb --build DIR --source DIR --version X.Y.Z
    package_test.py zip --build DIR --version X.Y.Z --bits 32|64

consume: `cmake --install` of the build into a temporary prefix; the files a
receiving application needs are there, and the shared library exports what
the installed headers declare; examples/ configures and builds against it
with find_package(Tolvane) (natively also with pkg-config); the installed
sender streams into each example (the callback receiver in C and C++, the
one on the module's own calls, on Windows the one that loads tolvane.dll by
name, natively the Python one, which finds the library of its installation),
and the installed probe finds every check passed against the two C ones.
With --wine the build is the Windows one, the examples are cross-built with
the toolchain file and everything runs under Wine.

deb: CPack's .deb of the build installs with dpkg (as root), its programs say
their version and stream, examples/ builds against it, the Python package is
the system's and finds the system's library, and the package is removed
again. Exits 77 (skipped) when not root.

zip: CPack's .zip of a Windows build holds its programs and the files to build
a receiving application with.

Prints "1 passed, 0 failed" or "0 passed, 1 failed" and exits accordingly.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, Failure, check, find_windows, read_report, send_key, wait_exit, wait_for  # noqa: E402

SKIPPED = 77
PROGRAMS = ("tolvane", "tolvane-receiver", "tolvane-probe")


def run(command, what, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=10 * GENEROUS, **kwargs)
    if done.returncode != 0:
        print(done.stdout[-3000:], done.stderr[-3000:])
    check(done.returncode == 0, what + " (exit code %d)" % done.returncode)
    return done.stdout


class Session:
    """Processes of one case, natively in a socket directory of their own or
    under Wine, with their outputs in a scratch directory."""

    def __init__(self, wine):
        self.wine = wine
        self.scratch = tempfile.mkdtemp(prefix="tolvane-package-")
        self.env = dict(os.environ)
        if not wine:
            self.env["TOLVANE_WIN32_DIR"] = tempfile.mkdtemp(prefix="tvp.", dir="/tmp")
        self.processes = []

    def path(self, name):
        return os.path.join(self.scratch, name)

    def start(self, command, output_name):
        output = open(self.path(output_name), "wb")
        process = subprocess.Popen((["wine"] if self.wine else []) + command, env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def output(self, name):
        with open(self.path(name), "rb") as output:
            return output.read().decode("utf-8", "replace")

    def window_up(self, title):
        if self.wine:
            return bool(find_windows("^%s$" % title))
        prefix = "c" + b"TQuenrith".hex() + "."
        return any(name.startswith(prefix) for name in os.listdir(self.env["TOLVANE_WIN32_DIR"]))

    def close(self, process, title):
        if self.wine:
            send_key("^%s$" % title, "alt+F4")
        else:
            process.send_signal(signal.SIGTERM if title != "Tolvane" else signal.SIGINT)
        return wait_exit(process, title)

    def finish(self):
        failed = sys.exc_info()[0] is not None
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        if failed:
            for name in sorted(os.listdir(self.scratch)):
                if name.endswith(".out"):
                    print("---- %s (last lines)" % name)
                    for line in self.output(name).splitlines()[-10:]:
                        print("    " + line)
        if self.wine:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=GENEROUS, check=False)
        else:
            shutil.rmtree(self.env["TOLVANE_WIN32_DIR"], ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def check_versions(bindir, version, suffix=""):
    for program in PROGRAMS:
        path = os.path.join(bindir, program + suffix)
        said = run([path, "--version"], program + " --version").strip()
        check(said == "%s %s" % (program, version), "%s --version says \"%s\"" % (program, said))
        usage = run([path, "--help"], program + " --help")
        check(usage.startswith("%s %s\n" % (program, version)), program + "'s usage starts with its version")


# How each C example says, once a second, its fill level and a frame's time.
CALLBACK_LINE = r"frame \d+ \(fill (\d+)\), 2 channels at 22050/s: read time \d+\.\d+, own time (\d+\.\d+) s since 1970"
RAW_LINE = r"fill +(\d+) frames, next frame at (\d+\.\d+) s since 1970"


def stream_then_probe(session, receiver, title, line, sender, probe):
    """The example takes a stream, drains its ring, and then passes every
    check of the probe; it prints its fill level and frame times meanwhile."""
    name = os.path.basename(receiver)
    output = name + ".out"
    example = session.start([receiver], output)
    wait_for(lambda: session.window_up(title), "the window of " + name)
    streaming = session.start([sender], name + "-sender.out")
    # The example prints once a second; a few lines with times means blocks arrived.
    wait_for(lambda: len(re.findall(line, session.output(output))) >= 3,
             name + " to print the times of three frames")
    check(session.close(streaming, "Tolvane") == 0, "the sender ended with exit code 0")
    lines = re.findall(line, session.output(output))
    times = [float(t) for _, t in lines]
    check(all(b >= a for a, b in zip(times, times[1:])), "%s: frame times run forward: %s" % (name, times))
    check(abs(times[-1] - time.time()) < 3600, "%s: the frame times are about now: %s" % (name, times[-1]))
    # The probe's block checks need 20000 frames of room: wait for the consumer to make it.
    wait_for(lambda: int(re.findall(line, session.output(output))[-1][0]) < 20000,
             name + "'s consumer to drain its ring")
    junit = session.path("probe.xml")
    junit_arg = "Z:" + junit.replace("/", "\\") if session.wine else junit
    code = wait_exit(session.start([probe, "/junit=" + junit_arg], "probe.out"), "the probe", 2 * GENEROUS)
    table = session.output("probe.out")
    check(code == 0 and re.search(r"probe: \d+ passed, 0 failed", table),
          "the probe found every check passed against %s (exit code %s)" % (name, code))
    check(os.path.getsize(junit) > 0, "the probe wrote its JUnit file")
    check(session.close(example, title) == 0, name + " ended with exit code 0")


def stream_into(session, command, sender, line, at_least=2):
    """A receiver that ends by itself takes the stream; its lines that match."""
    name = os.path.basename(command[0])
    receiver = session.start(command, name + ".out")
    streaming = session.start([sender], name + "-sender.out")
    code = wait_exit(receiver, name, GENEROUS)
    check(session.close(streaming, "Tolvane") == 0, "the sender ended with exit code 0")
    lines = re.findall(line, session.output(name + ".out"), re.M)
    check(code == 0 and len(lines) >= at_least, "%s streamed: exit code %s, %d lines" % (name, code, len(lines)))
    return lines


def check_exports(prefix, library, objdump, bits, version):
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shared",
                                                         "exports_test.py"),
                           "--library", library, "--include-dir", os.path.join(prefix, "include", "tolvane"),
                           "--objdump", objdump, "--nm", objdump.replace("objdump", "nm"), "--bits", str(bits),
                           "--version", version], capture_output=True, text=True, timeout=GENEROUS)
    if done.returncode != 0:
        print(done.stdout[-3000:], done.stderr[-3000:])
    check(done.returncode == 0, "the installed shared library exports what the installed headers declare")


def case_consume(args):
    prefix = tempfile.mkdtemp(prefix="tolvane-prefix-")
    example_build = tempfile.mkdtemp(prefix="tolvane-example-")
    session = Session(args.wine)
    try:
        run(["cmake", "--install", args.build, "--prefix", prefix], "cmake --install")
        exe = ".exe" if args.wine else ""
        has_sender = not (args.wine and args.bits == 64)  # the 64-bit Windows build has no sender
        expected = (["bin/tolvane" + exe] if has_sender else []) + [
                    "bin/tolvane-receiver" + exe, "bin/tolvane-probe" + exe,
                    "include/tolvane/messaging/sb_receive.h", "include/tolvane/messaging/sb_formats.h",
                    "include/tolvane/messaging/sb_buffer.h", "include/tolvane/messaging/sb_send.h",
                    "include/tolvane/utils/extended80.h", "include/tolvane/utils/utl.h",
                    "include/tolvane/messaging/sb_callback.h",
                    "include/tolvane/platform/win32.h", "lib/libtolvane_messaging.a", "lib/libtolvane_utils.a",
                    "lib/cmake/Tolvane/TolvaneConfig.cmake", "lib/cmake/Tolvane/TolvaneConfigVersion.cmake",
                    "lib/pkgconfig/tolvane.pc", "lib/pkgconfig/tolvane-shared.pc",
                    "lib/python3/dist-packages/tolvane/__init__.py", "lib/python3/dist-packages/tolvane/_place.py"]
        major = args.version.split(".")[0]
        shared = "bin/tolvane.dll" if args.wine else "lib/libtolvane.so." + major
        expected += [shared] + (["lib/libtolvane.dll.a"] if args.wine else ["lib/libtolvane.so"])
        if not args.wine:
            expected += ["include/tolvane/platform/posix/win32_layer.h", "lib/libtolvane_platform.a"]
        for name in expected:
            check(os.path.isfile(os.path.join(prefix, name)), "installed: " + name)
        internal = glob.glob(os.path.join(prefix, "include", "**", "*_atomic.h"), recursive=True)
        check(not internal, "no internal header is installed: %s" % internal)
        toolchain_prefix = {32: "i686-w64-mingw32-", 64: "x86_64-w64-mingw32-"}[args.bits] if args.wine else ""
        check_exports(prefix, os.path.join(prefix, shared), toolchain_prefix + "objdump", args.bits, args.version)

        configure = ["cmake", "-S", os.path.join(args.source, "examples"), "-B", example_build, "-G", "Ninja",
                     "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror -Wstrict-prototypes -pedantic"]
        if args.toolchain:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain)
        run(configure, "examples/ configures against the installed package")
        run(["cmake", "--build", example_build], "examples/ builds")
        receiver = os.path.join(example_build, "receiver" + exe)
        raw_receiver = os.path.join(example_build, "receiver_raw" + exe)
        with open(receiver, "rb") as program:
            head = program.read(4096)
        if args.wine:
            # The probe is a console program on Windows too.
            said = run(["wine", os.path.join(prefix, "bin", "tolvane-probe.exe"), "--version"],
                       "tolvane-probe.exe --version").strip()
            check(said == "tolvane-probe " + args.version, "tolvane-probe.exe --version says \"%s\"" % said)
            pe = int.from_bytes(head[0x3C:0x40], "little")
            check(head[:2] == b"MZ" and head[pe:pe + 4] == b"PE\0\0", "the example is a Windows program")
            machine = int.from_bytes(head[pe + 4:pe + 6], "little")
            check(machine == (0x14C if args.bits == 32 else 0x8664), "the example is for the build's machine")
        else:
            check(head[:4] == b"\x7fELF", "the example is a native program")
            check_versions(os.path.join(prefix, "bin"), args.version)
            # The same example through pkg-config, as a Makefile would build it.
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            check(run(["pkg-config", "--modversion", "tolvane"], "pkg-config knows tolvane", env=env).strip()
                  == args.version, "pkg-config gives the version")
            for package, example in (("tolvane", "receiver_raw.c"), ("tolvane-shared", "receiver.c")):
                flags = run(["pkg-config", "--cflags", "--libs", package], "pkg-config's flags", env=env).split()
                run(["cc", "-std=c99" if package == "tolvane-shared" else "-std=c11", "-Wall", "-Werror",
                     os.path.join(args.source, "examples", example), "-o",
                     os.path.join(example_build, example + "-pc")] + flags,
                    example + " builds with the flags of " + package + ".pc")

        bindir = os.path.join(prefix, "bin")
        sender = args.sender or (os.path.join(bindir, "tolvane" + exe) if has_sender else None)
        check(sender, "a sender to stream with (--sender: a 64-bit build has none of its own)")
        probe = os.path.join(bindir, "tolvane-probe" + exe)
        stream_then_probe(session, receiver, "Tolvane example receiver", CALLBACK_LINE, sender, probe)
        stream_then_probe(session, raw_receiver, "Tolvane raw example receiver", RAW_LINE, sender, probe)
        peaks = stream_into(session, [os.path.join(example_build, "receiver_cpp" + exe), "5"], sender,
                            r"^[1-9]\d* frames received, peak ([\d.]+)")
        check(float(peaks[-1]) >= 0.9, "receiver_cpp saw the tone at full scale: peak %s" % peaks[-1])
        if args.wine:
            stream_into(session, [os.path.join(example_build, "receiver_dll" + exe), "5"], sender,
                        r"^dll: [1-9]\d* frames, 2 channels at 22050/s")
        else:
            # The Python example, from the installed package alone: it finds the
            # library of its own installation.
            environment = {key: value for key, value in session.env.items() if key != "TOLVANE_LIBRARY"}
            environment["PYTHONPATH"] = os.path.join(prefix, "lib", "python3", "dist-packages")
            session.env, kept = environment, session.env
            try:
                lines = stream_into(session, [sys.executable, os.path.join(args.source, "examples", "receiver.py"),
                                              "--seconds", "6"], sender,
                                    r"^[1-9]\d* frames received, RMS per channel ([\d.]+) ([\d.]+)")
            finally:
                session.env = kept
            check(all(abs(float(r) - 0.7071) < 0.01 for r in lines[-1]), "receiver.py: the tone's RMS: %s"
                  % (lines[-1],))
    finally:
        session.finish()
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(example_build, ignore_errors=True)


def dpkg(command, what):
    """dpkg, waiting while another dpkg holds the database."""
    until = time.monotonic() + 5 * GENEROUS
    while True:
        done = subprocess.run(["dpkg"] + command, capture_output=True, text=True, timeout=5 * GENEROUS,
                              env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if done.returncode == 0:
            return
        if "lock" not in done.stderr or time.monotonic() > until:
            print(done.stdout, done.stderr)
            raise Failure(what + " (exit code %d)" % done.returncode)
        time.sleep(1.0)


def case_deb(args):
    if os.geteuid() != 0:
        print("deb: skipped, dpkg -i needs root")
        return SKIPPED
    if subprocess.run(["dpkg-query", "-W", "tolvane"], capture_output=True).returncode == 0:
        raise Failure("a tolvane package is installed already; this test would replace it")
    packages = tempfile.mkdtemp(prefix="tolvane-deb-")
    session = Session(False)
    installed = False
    try:
        run(["cpack", "-G", "DEB", "-B", packages], "cpack makes the .deb", cwd=args.build)
        debs = glob.glob(os.path.join(packages, "tolvane_%s_*.deb" % args.version))
        check(len(debs) == 1, "one .deb: %s" % os.listdir(packages))
        contents = run(["dpkg-deb", "--contents", debs[0]], "dpkg-deb reads the package")
        for name in ("./usr/bin/tolvane", "./usr/include/tolvane/messaging/sb_receive.h",
                     "./usr/lib/cmake/Tolvane/TolvaneConfig.cmake", "./usr/lib/pkgconfig/tolvane.pc",
                     "./usr/lib/libtolvane.so.%s" % args.version, "./usr/lib/python3/dist-packages/tolvane/__init__.py"):
            check(re.search(re.escape(name) + r"\s*$", contents, re.M), "the package holds " + name)
        dpkg(["-i", debs[0]], "dpkg -i installs the package")
        installed = True
        check_versions("/usr/bin", args.version)
        # The installed package is found where CMake looks by itself.
        example_build = os.path.join(packages, "example")
        run(["cmake", "-S", os.path.join(args.source, "examples"), "-B", example_build, "-G", "Ninja"],
            "examples/ configures against the installed .deb")
        run(["cmake", "--build", example_build], "examples/ builds against the installed .deb")
        report = session.path("report.json")
        receiver = session.start(["/usr/bin/tolvane-receiver", "/seconds=3", "/report=" + report], "receiver.out")
        wait_for(lambda: session.window_up("Tolvane receiver"), "the installed receiver's window")
        sender = session.start(["/usr/bin/tolvane"], "sender.out")
        check(wait_exit(receiver, "the receiver", 3 + GENEROUS) == 0, "the installed receiver ended with 0")
        check(session.close(sender, "Tolvane") == 0, "the installed sender ended with 0")
        figures = read_report(report)
        check(figures["blocks"] > 0 and figures["discontinuities"] == 0,
              "the installed programs streamed: %d blocks" % figures["blocks"])
        # The system's python3 imports the package and it loads the system's library.
        environment = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "TOLVANE_LIBRARY")}
        found = run(["/usr/bin/python3", "-c", "import tolvane._native as n; n.library(); print(n.library_path())"],
                    "the system's python3 imports tolvane", cwd="/", env=environment).strip()
        check(found == "/usr/lib/libtolvane.so." + args.version.split(".")[0],
              "the package finds the library of its installation: %s" % found)
    finally:
        session.finish()
        if installed:
            dpkg(["-r", "tolvane"], "dpkg -r removes the package")
            check(not os.path.exists("/usr/bin/tolvane"), "the package's programs are gone")
        shutil.rmtree(packages, ignore_errors=True)
    return 0


def case_zip(args):
    """CPack's .zip of a Windows build: its programs (a 64-bit build has no
    sender) and what a receiving application builds with."""
    packages = tempfile.mkdtemp(prefix="tolvane-zip-")
    try:
        run(["cpack", "-G", "ZIP", "-B", packages], "cpack makes the .zip", cwd=args.build)
        name = "tolvane-%s-win%d" % (args.version, args.bits)
        zips = glob.glob(os.path.join(packages, name + ".zip"))
        check(len(zips) == 1, "%s.zip: %s" % (name, os.listdir(packages)))
        with zipfile.ZipFile(zips[0]) as archive:
            check(archive.testzip() is None, "the archive reads back whole")
            names = set(archive.namelist())
        programs = ["tolvane-receiver.exe", "tolvane-probe.exe"] + (["tolvane.exe"] if args.bits == 32 else [])
        for member in ["bin/" + p for p in programs] + ["include/tolvane/messaging/sb_receive.h",
                                                        "include/tolvane/messaging/sb_callback.h",
                                                        "lib/libtolvane_messaging.a", "bin/tolvane.dll",
                                                        "lib/libtolvane.dll.a",
                                                        "lib/cmake/Tolvane/TolvaneConfig.cmake"]:
            check(name + "/" + member in names, "the archive holds " + member)
        check(not any("posix" in n for n in names), "the archive holds no header of the Linux layer")
    finally:
        shutil.rmtree(packages, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=("consume", "deb", "zip"))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source")
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--toolchain")
    parser.add_argument("--bits", type=int, default=32)
    parser.add_argument("--sender", help="the sender to stream with, instead of the installed one")
    args = parser.parse_args()
    try:
        code = {"consume": case_consume, "deb": case_deb, "zip": case_zip}[args.case](args)
    except Failure as failure:
        print("FAILED:", failure)
        print("package: 0 passed, 1 failed")
        return 1
    if code == SKIPPED:
        return SKIPPED
    print("package: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
