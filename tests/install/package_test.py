#!/usr/bin/env python3
"""What a user of the installed project sees.

    package_test.py consume --build DIR --source DIR --version X.Y.Z
                    [--wine --bits 32|64 [--sender PATH]]
    package_test.py deb --build DIR --source DIR --version X.Y.Z
    package_test.py zip --build DIR --source DIR --version X.Y.Z --bits 32|64
    package_test.py permissions --build DIR --version X.Y.Z

consume: `cmake --install` of the build into a temporary prefix; the files a
receiving application needs are there, the documents, and the shared
library exports what the installed headers declare; examples/ configures and
builds against it with find_package(Tolvane) (natively also with pkg-config);
the installed sender streams into each example (the callback receiver in C
and C++, the one on the module's own calls, on Windows the one that loads
tolvane.dll by name, natively the Python one, which finds the library of its
installation), and the installed probe finds every check passed against the
two C ones. With --wine the build is the Windows one: the install and the
example's build are the README's Windows step, run as written (with $HOME a
scratch directory, and the 64-bit substitutions the README gives), the
example is also built with pkg-config's flags by the cross compiler and needs
no DLL beside the system's, and everything runs under Wine.

deb: CPack's .deb of the build keeps Debian's conventions (gzipped manual
pages, changelog.Debian.gz, Recommends: libpulse0, a copyright file whose
stanzas name files it holds, stripped programs and static libraries without
debugging information); in a private mount namespace (unshare), where the
folders dpkg writes are overlays that vanish with it, it installs with dpkg,
its programs say their version and stream, its manual pages are found,
examples/ builds against it, the Python package is the system's and finds the
system's library, and the package is purged again; the machine itself shows
no change. Exits 77 (skipped) when not root or without mount namespaces.

zip: CPack's .zip of a Windows build holds its programs, the files to build a
receiving application with, the toolchain file and the documents, and a
copyright file whose stanzas name files it holds; unpacked where the README's
Windows step installs, that step's example builds from it, and the toolchain's
emulator (wine-run) runs a program on its own, as CMake's try_run and ctest
call it.

permissions: `cmake --install` by someone whose umask is 000 makes no folder
or file that others may write.

Prints "1 passed, 0 failed" or "0 passed, 1 failed" and exits accordingly.
"""

import argparse
import fnmatch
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
from e2e import (GENEROUS, Failure, check, find_windows, read_report, receiver_window_in, send_key,  # noqa: E402
                 wait_exit, wait_for, wine_settle)

SKIPPED = 77
PROGRAMS = ("tolvane", "tolvane-receiver", "tolvane-probe")
DOCUMENTS = ["share/doc/tolvane/README.md", "share/doc/tolvane/copyright", "share/doc/tolvane/html/index.html"]
MAN_PAGES = ["share/man/man1/%s.1.gz" % program for program in PROGRAMS]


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
        return receiver_window_in(self.env["TOLVANE_WIN32_DIR"])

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
            wine_settle(self.env)
        else:
            shutil.rmtree(self.env["TOLVANE_WIN32_DIR"], ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def mingw_prefix(bits):
    return "i686-w64-mingw32" if bits == 32 else "x86_64-w64-mingw32"


def toolchain_files(bits):
    folder = "share/tolvane/cmake/"
    return [folder + "toolchain-%s.cmake" % mingw_prefix(bits), folder + "mingw-w64.cmake", folder + "wine-run"]


def readme_windows_step(source, bits):
    """The lines of the README's Windows example step as written: for 32 bits,
    or with the substitutions it gives for 64 bits."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as readme:
        blocks = re.findall(r"(?:^    \S.*\n)+", readme.read(), re.M)
    steps = [block for block in blocks if "toolchain-i686-w64-mingw32.cmake" in block]
    check(len(steps) == 1, "the README has one Windows example step: %d" % len(steps))
    lines = [line[4:] for line in steps[0].splitlines()]
    if bits == 64:
        lines = [line.replace("win32", "win64").replace("i686-w64-mingw32", "x86_64-w64-mingw32") for line in lines]
    return lines


def run_readme_lines(lines, args, home, example_build, what):
    """README lines in the source tree, as a shell runs them; the build
    directory they name is this test's build, and the example's is a scratch
    one. The example builds with warnings as errors (CFLAGS, read by CMake)."""
    build_name = "build/win%d" % args.bits
    env = dict(os.environ, HOME=home, CMAKE_GENERATOR="Ninja",
               CFLAGS="-Wall -Wextra -Werror -Wstrict-prototypes -pedantic")
    for line in lines:
        command = line.replace("build/example-win%d" % args.bits, example_build).replace(build_name, args.build)
        run(["bash", "-c", "set -e; " + command], "%s: %s" % (what, line), cwd=args.source, env=env)


def pe_imports(path, bits):
    dump = run(["%s-objdump" % mingw_prefix(bits), "-p", path], "objdump reads " + os.path.basename(path))
    return re.findall(r"DLL Name: (\S+)", dump)


def check_no_runtime_dlls(path, bits):
    imports = pe_imports(path, bits)
    check(imports and not any(name.lower().startswith("lib") for name in imports),
          "%s needs no DLL beside the system's: %s" % (os.path.basename(path), imports))


CXX_RECEIVER = """// A C++ program on the module, as a builder's own receiver starts.
#include "messaging/sb_receive.h"
#include <cstdio>
#include <string>
int main()
{
    SampleBuffer *buffer = nullptr;
    const std::string said = SB_Create(&buffer, 22050.0, 2) == 1 ? "free space " : "no buffer ";
    std::printf("%s%d\\n", said.c_str(), SB_FreeSpace(buffer));
    SB_Destroy(&buffer);
    return 0;
}
"""


def check_pkg_config_windows(session, prefix, source, bits, scratch):
    """The README's line without CMake: the cross compilers of the posix
    thread model with pkg-config's flags, for C and for C++. Both programs need
    no runtime DLL, and the C++ one runs under Wine."""
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "tolvane"], "pkg-config's flags", env=env).split()
    check("-static" in flags and "-pthread" in flags, "pkg-config gives -static and -pthread: %s" % flags)
    c_program = os.path.join(scratch, "receiver-pc.exe")
    run(["%s-gcc-posix" % mingw_prefix(bits), "-std=c11", "-Wall", "-Werror", os.path.join(source, "examples", "receiver.c"),
         "-o", c_program] + flags, "the example builds with pkg-config's flags")
    check_no_runtime_dlls(c_program, bits)
    cxx_source = os.path.join(scratch, "receiver.cpp")
    with open(cxx_source, "w") as program:
        program.write(CXX_RECEIVER)
    cxx_program = os.path.join(scratch, "receiver-cxx.exe")
    run(["%s-g++-posix" % mingw_prefix(bits), "-std=c++17", "-Wall", "-Werror", cxx_source, "-o", cxx_program] + flags,
        "a C++ program builds with pkg-config's flags")
    check_no_runtime_dlls(cxx_program, bits)
    said = run(["wine", cxx_program], "the C++ program runs under Wine", env=session.env).strip()
    check(said == "free space 65535", "the C++ program made its buffer: %s" % said)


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
    home = tempfile.mkdtemp(prefix="tolvane-home-")
    example_build = tempfile.mkdtemp(prefix="tolvane-example-")
    session = Session(args.wine)
    try:
        if args.wine:
            # The README's Windows step: the install and the example's build.
            steps = [line for line in readme_windows_step(args.source, args.bits)
                     if line.startswith("cmake --install") or line.startswith("cmake -S examples")]
            check(len(steps) == 2, "the README's Windows step installs and builds the example: %s" % steps)
            run_readme_lines(steps, args, home, example_build, "the README's Windows step")
            prefix = re.search(r'--prefix "([^"]+)"', steps[0]).group(1).replace("$HOME", home)
        else:
            prefix = os.path.join(home, "tolvane")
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
        expected += DOCUMENTS
        major = args.version.split(".")[0]
        shared = "bin/tolvane.dll" if args.wine else "lib/libtolvane.so." + major
        expected += [shared] + (["lib/libtolvane.dll.a"] if args.wine else ["lib/libtolvane.so"])
        if args.wine:
            expected += toolchain_files(args.bits)
        else:
            expected += ["include/tolvane/platform/posix/win32_layer.h", "lib/libtolvane_platform.a"] + MAN_PAGES
        for name in expected:
            check(os.path.isfile(os.path.join(prefix, name)), "installed: " + name)
        internal = glob.glob(os.path.join(prefix, "include", "**", "*_atomic.h"), recursive=True)
        check(not internal, "no internal header is installed: %s" % internal)
        toolchain_prefix = {32: "i686-w64-mingw32-", 64: "x86_64-w64-mingw32-"}[args.bits] if args.wine else ""
        check_exports(prefix, os.path.join(prefix, shared), toolchain_prefix + "objdump", args.bits, args.version)

        if args.wine:
            check(os.access(os.path.join(prefix, toolchain_files(args.bits)[2]), os.X_OK),
                  "the installed wine-run can be run")
        else:
            configure = ["cmake", "-S", os.path.join(args.source, "examples"), "-B", example_build, "-G", "Ninja",
                         "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                         "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror -Wstrict-prototypes -pedantic"]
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
            check_no_runtime_dlls(receiver, args.bits)
            check_pkg_config_windows(session, prefix, args.source, args.bits, home)
        else:
            check(head[:4] == b"\x7fELF", "the example is a native program")
            check_versions(os.path.join(prefix, "bin"), args.version)
            # The same example through pkg-config, as a Makefile would build it.
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            check(run(["pkg-config", "--modversion", "tolvane"], "pkg-config knows tolvane", env=env).strip()
                  == args.version, "pkg-config gives the version")
            # The raw example on the shared library too: it makes its window with the layer's functions
            # that the library exports.
            for package, example in (("tolvane", "receiver_raw.c"), ("tolvane-shared", "receiver.c"),
                                     ("tolvane-shared", "receiver_raw.c")):
                flags = run(["pkg-config", "--cflags", "--libs", package], "pkg-config's flags", env=env).split()
                run(["cc", "-std=c99" if example == "receiver.c" else "-std=c11", "-Wall", "-Werror",
                     os.path.join(args.source, "examples", example), "-o",
                     os.path.join(example_build, "%s-%s" % (package, example))] + flags,
                    example + " builds with the flags of " + package + ".pc")

        bindir = os.path.join(prefix, "bin")
        sender = args.sender or (os.path.join(bindir, "tolvane" + exe) if has_sender else None)
        check(sender, "a sender to stream with (--sender: a 64-bit build has none of its own)")
        probe = os.path.join(bindir, "tolvane-probe" + exe)
        stream_then_probe(session, receiver, "Tolvane example receiver", CALLBACK_LINE, sender, probe)
        # The installed library says its release at run time (SB_GetVersion).
        said = re.findall(r"^receiver: library (\S+)", session.output(os.path.basename(receiver) + ".out"), re.M)
        check(said == [args.version], "the example's library says it is %s: %s" % (args.version, said))
        stream_then_probe(session, raw_receiver, "Tolvane raw example receiver", RAW_LINE, sender, probe)
        peaks = stream_into(session, [os.path.join(example_build, "receiver_cpp" + exe), "5"], sender,
                            r"^[1-9]\d* frames received, peak ([\d.]+)")
        check(float(peaks[-1]) >= 0.9, "receiver_cpp saw the tone at full scale: peak %s" % peaks[-1])
        if args.wine:
            stream_into(session, [os.path.join(example_build, "receiver_dll" + exe), "5"], sender,
                        r"^dll: [1-9]\d* frames, 2 channels at 22050/s")
            said = re.findall(r"^dll: tolvane.dll (\S+)", session.output("receiver_dll.exe.out"), re.M)
            check(said == [args.version], "tolvane.dll, loaded by name, says it is %s: %s" % (args.version, said))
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
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(example_build, ignore_errors=True)


def dpkg(command, what):
    """dpkg, waiting while another dpkg holds the (private) database."""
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


# What dpkg -i and --purge write to: the files, the package database and its
# log, the loader's cache and the manual pages' index. In the .deb case each
# is an overlay of its own in a private mount namespace, so the machine's own
# folders never change.
PRIVATE_FOLDERS = ("/usr", "/etc", "/var/lib", "/var/cache", "/var/log")


def machine_state():
    """What the machine shows of the package: its status in the package
    database and whether its programs are there."""
    state = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tolvane"], capture_output=True, text=True)
    return (state.stdout if state.returncode == 0 else "unknown to dpkg",
            [path for path in ("/usr/bin/tolvane", "/usr/lib/libtolvane.so.0") if os.path.lexists(path)])


def case_deb(args):
    """Outside: starts this case again in a private mount namespace
    (unshare), then checks that the machine shows no change. Inside: the
    folders dpkg writes become overlays on a tmpfs of the namespace's own, and
    the package is installed, used and purged there."""
    if os.geteuid() != 0:
        print("deb: skipped, dpkg -i needs root (in a mount namespace of its own)")
        return SKIPPED
    if not args.private_root:
        tried = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True,
                               text=True)
        if tried.returncode != 0:
            print("deb: skipped, no private mount namespace: %s" % tried.stderr.strip())
            return SKIPPED
        before = machine_state()
        scratch = tempfile.mkdtemp(prefix="tolvane-root-")  # the namespace's tmpfs goes on it
        try:
            done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__)] + sys.argv[1:] + [
                                  "--private-root", scratch, "--outside", ",".join(
                                      "%s:%d" % (folder, os.stat(folder).st_dev) for folder in PRIVATE_FOLDERS)],
                                  timeout=20 * GENEROUS)
        finally:
            os.rmdir(scratch)  # empty again: the tmpfs ended with the namespace
        after = machine_state()
        check(after == before, "the machine shows the package as before: %s, then %s" % (before, after))
        check(done.returncode == 0, "the package installed, worked and was purged in its private root (above)")
        return 0
    outside = dict(entry.rsplit(":", 1) for entry in args.outside.split(","))
    scratch = args.private_root
    for folder in PRIVATE_FOLDERS:
        check(not (scratch + "/").startswith(folder + "/"), "the scratch folder %s lies outside %s" % (scratch, folder))
    run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tolvane-root", scratch], "a tmpfs for the overlays")
    for folder in PRIVATE_FOLDERS:
        upper, work = (os.path.join(scratch, folder.strip("/").replace("/", "-"), part) for part in ("upper", "work"))
        os.makedirs(upper)
        os.makedirs(work)
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (folder, upper, work),
             folder], "an overlay on " + folder)
        check(str(os.stat(folder).st_dev) != outside[folder], "%s is the namespace's own overlay" % folder)
    packages = tempfile.mkdtemp(prefix="tolvane-deb-")
    session = Session(False)
    installed = False
    try:
        run(["cpack", "-G", "DEB", "-B", packages], "cpack makes the .deb", cwd=args.build)
        debs = glob.glob(os.path.join(packages, "tolvane_%s_*.deb" % args.version))
        check(len(debs) == 1, "one .deb: %s" % os.listdir(packages))
        check_deb_conventions(debs[0], args.version)
        dpkg(["-i", debs[0]], "dpkg -i installs the package")
        installed = True
        check_versions("/usr/bin", args.version)
        for program in PROGRAMS:
            sections = run(["readelf", "-S", "-W", "/usr/bin/" + program], "readelf reads " + program)
            kept = [name for name in (".symtab", ".debug_info", ".debug_line") if name in sections]
            check(not kept, "the packaged %s is stripped; it has %s" % (program, kept))
            page = run(["man", "-w", program], "man finds the page of " + program).strip()
            check(page == "/usr/share/man/man1/%s.1.gz" % program, "man finds the installed page: %s" % page)
            shown = run(["man", "-P", "cat", program], "man shows the page of " + program,
                        env=dict(os.environ, MANWIDTH="80"))
            check(program in shown and args.version in shown, "man shows %s's page of this version" % program)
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
            dpkg(["--purge", "tolvane"], "dpkg --purge removes the package")
            check(not os.path.exists("/usr/bin/tolvane"), "the package's programs are gone")
        shutil.rmtree(packages, ignore_errors=True)
    return 0


def copyright_patterns(text):
    """The Files: patterns of a machine-readable copyright file."""
    patterns = []
    for paragraph in re.split(r"\n\s*\n", text):
        found = re.search(r"^Files:((?:.*)(?:\n[ \t].*)*)", paragraph, re.M)
        if found:
            patterns += found.group(1).split()
    return patterns


def check_copyright_matches(text, names, where):
    """Every stanza of the copyright file names files the package holds
    (paths relative to its installed tree, as the file's comment says)."""
    patterns = copyright_patterns(text)
    check("*" in patterns, "%s: the copyright file has its Files: * stanza: %s" % (where, patterns))
    for pattern in patterns:
        if pattern != "*":
            check(any(fnmatch.fnmatchcase(name, pattern) for name in names),
                  "%s: the copyright file's stanza for %s names no file of the package" % (where, pattern))


def check_deb_conventions(deb, version):
    """Debian's conventions for a binary package, and nothing in it that it
    does not need."""
    contents = run(["dpkg-deb", "--contents", deb], "dpkg-deb reads the package")
    names = [line.split()[5] for line in contents.splitlines() if len(line.split()) >= 6]
    sizes = {line.split()[5]: int(line.split()[2]) for line in contents.splitlines() if len(line.split()) >= 6}
    for name in ["./usr/bin/tolvane", "./usr/include/tolvane/messaging/sb_receive.h",
                 "./usr/lib/cmake/Tolvane/TolvaneConfig.cmake", "./usr/lib/pkgconfig/tolvane.pc",
                 "./usr/lib/libtolvane.so.%s" % version, "./usr/lib/python3/dist-packages/tolvane/__init__.py",
                 "./usr/share/doc/tolvane/changelog.Debian.gz"] + \
            ["./usr/" + name for name in DOCUMENTS + MAN_PAGES]:
        check(name in names, "the package holds " + name)
    pages = [name for name in names if "/share/man/" in name and not name.endswith("/")]
    check(pages and all(name.endswith(".gz") for name in pages), "the manual pages are gzipped: %s" % pages)
    check(not any("__pycache__" in name or name.endswith(".pyc") for name in names), "the package holds no bytecode")
    control = run(["dpkg-deb", "--field", deb], "dpkg-deb reads the control file")
    check(re.search(r"^Recommends:.*\blibpulse0\b", control, re.M),
          "the package recommends libpulse0 (the receivers' /play loads libpulse.so.0)")
    unpacked = tempfile.mkdtemp(prefix="tolvane-unpacked-")
    try:
        run(["dpkg-deb", "-x", deb, unpacked], "dpkg-deb unpacks the package")
        doc = os.path.join(unpacked, "usr", "share", "doc", "tolvane")
        changelog = run(["dpkg-parsechangelog", "-l", os.path.join(doc, "changelog.Debian.gz"), "-S", "Version"],
                        "dpkg-parsechangelog reads changelog.Debian.gz").strip()
        check(changelog == version, "the changelog's newest entry is this version: %s" % changelog)
        # Static libraries with their symbols, without debugging information.
        for library in glob.glob(os.path.join(unpacked, "usr", "lib", "*.a")):
            sections = run(["readelf", "-S", "-W", library], "readelf reads " + os.path.basename(library))
            check(".debug_info" not in sections, "%s holds no debugging information (%d bytes)"
                  % (os.path.basename(library), os.path.getsize(library)))
            check(run(["nm", library], "nm reads " + os.path.basename(library)).strip(),
                  os.path.basename(library) + " keeps its symbols")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as text:
            check_copyright_matches(text.read(), [name[len("./usr/"):] for name in names if name.startswith("./usr/")],
                                    "the .deb")
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)
    print("the .deb: %d files, %d bytes unpacked" % (len([n for n in names if not n.endswith("/")]), sum(sizes.values())))


def case_zip(args):
    """CPack's .zip of a Windows build: its programs (a 64-bit build has no
    sender), what a receiving application builds with, the toolchain file and
    the documents. Unpacked where the README's Windows step installs, the
    example of that step builds from it."""
    packages = tempfile.mkdtemp(prefix="tolvane-zip-")
    home = tempfile.mkdtemp(prefix="tolvane-home-")
    example_build = tempfile.mkdtemp(prefix="tolvane-example-")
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
                                                        "lib/cmake/Tolvane/TolvaneConfig.cmake"] + \
                DOCUMENTS + toolchain_files(args.bits):
            check(name + "/" + member in names, "the archive holds " + member)
        check(not any("posix" in n for n in names), "the archive holds no header of the Linux layer")
        check(not any("/man/" in n for n in names), "the archive holds no manual page")

        steps = readme_windows_step(args.source, args.bits)
        install = [line for line in steps if line.startswith("cmake --install")]
        build = [line for line in steps if line.startswith("cmake -S examples")]
        check(len(install) == 1 and len(build) == 1, "the README's Windows step installs and builds: %s" % steps)
        tree = re.search(r'--prefix "([^"]+)"', install[0]).group(1).replace("$HOME", home)
        # unzip keeps the modes (wine-run stays a program), as zipfile would not.
        run(["unzip", "-q", zips[0], "-d", packages], "unzip unpacks the archive")
        shutil.move(os.path.join(packages, name), tree)
        run_readme_lines(build, args, home, example_build, "the README's example step from the unpacked zip")
        check(os.path.isfile(os.path.join(example_build, "receiver.exe")), "the example was built from the zip")
        with open(os.path.join(tree, "share", "doc", "tolvane", "copyright"), encoding="utf-8") as text:
            check_copyright_matches(text.read(), [n[len(name) + 1:] for n in names], "the .zip")
        # The emulator the toolchain file names, from the unpacked tree alone
        # (run by sh, as a file without its mode would be).
        emulator = os.path.join(tree, toolchain_files(args.bits)[2])
        said = run(["sh", emulator, os.path.join(tree, "bin", "tolvane-probe.exe"), "--version"],
                   "the installed wine-run runs tolvane-probe.exe").strip()
        check(said == "tolvane-probe " + args.version, "the installed wine-run ran the probe: \"%s\"" % said)
    finally:
        shutil.rmtree(packages, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(example_build, ignore_errors=True)
    return 0


def case_permissions(args):
    """The installed tree under umask 000: folders made with the modes the
    project sets, not the installer's umask, so that no other user can put a
    file (a header, a library) into them."""
    prefix = tempfile.mkdtemp(prefix="tolvane-prefix-")
    try:
        tree = os.path.join(prefix, "usr")  # made by the install, as every folder below it
        run(["cmake", "--install", args.build, "--prefix", tree], "cmake --install under umask 000", umask=0)
        names = [tree] + [os.path.join(folder, name) for folder, dirs, files in os.walk(tree) for name in dirs + files]
        check(len(names) > 10, "the tree is installed: %d names" % len(names))
        writable = ["%s (%o)" % (os.path.relpath(name, prefix), os.lstat(name).st_mode & 0o777) for name in names
                    if os.lstat(name).st_mode & 0o022 and not os.path.islink(name)]  # a link's own mode means nothing
        check(not writable, "nothing installed is writable by others: %s" % writable[:8])
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=("consume", "deb", "zip", "permissions"))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source")
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--bits", type=int, default=32)
    parser.add_argument("--sender", help="the sender to stream with, instead of the installed one")
    # deb, run again in its private mount namespace: the folder for its tmpfs,
    # and the devices of the machine's own folders that the overlays hide.
    parser.add_argument("--private-root", help=argparse.SUPPRESS)
    parser.add_argument("--outside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        code = {"consume": case_consume, "deb": case_deb, "zip": case_zip,
                "permissions": case_permissions}[args.case](args)
    except Failure as failure:
        print("FAILED:", failure)
        if not args.private_root:  # the case outside the namespace says the outcome
            print("package: 0 passed, 1 failed")
        return 1
    if args.private_root:
        return code
    if code == SKIPPED:
        return SKIPPED
    print("package: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
