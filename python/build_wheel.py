#!/usr/bin/env python3
"""Builds the wheel of the package that carries one build's shared library:

    build_wheel.py --library LIB --out DIR [--strip STRIP] [--expect NAME]

The package's modules, pyproject.toml and setup.py are copied with the
library (as libtolvane.so.0 or tolvane.dll, whichever it is) into a folder of
the run's own, and setuptools' PEP 517 hook builds the wheel there, as
`pip wheel --no-build-isolation` would, without a package index. STRIP (the
target's strip) takes the debugging information out of the copy. The wheel
replaces any other in DIR; --expect fails the build when its name is not NAME.
"""

import argparse
import contextlib
import glob
import io
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--strip")
    parser.add_argument("--expect")
    args = parser.parse_args()

    with open(args.library, "rb") as library:
        carried = "tolvane.dll" if library.read(2) == b"MZ" else "libtolvane.so.0"
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="wheel.", dir=out)
    try:
        for name in ("pyproject.toml", "setup.py"):
            shutil.copy(os.path.join(HERE, name), work)
        os.mkdir(os.path.join(work, "tolvane"))
        for module in glob.glob(os.path.join(HERE, "tolvane", "*.py")):
            shutil.copy(module, os.path.join(work, "tolvane"))
        library = os.path.join(work, "tolvane", carried)
        shutil.copy(args.library, library)
        if args.strip:
            subprocess.run([args.strip, "--strip-debug", library], check=True)
        built = os.path.join(work, "dist")
        os.mkdir(built)
        # setuptools reads the project in the folder it runs in.
        os.chdir(work)
        sys.path.insert(0, work)
        import setuptools.build_meta
        said = io.StringIO()
        try:
            with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
                name = setuptools.build_meta.build_wheel(built)
        except BaseException:
            sys.stderr.write(said.getvalue())
            raise
        os.chdir(out)
        if args.expect and name != args.expect:
            sys.exit("build_wheel.py: made %s where %s was expected" % (name, args.expect))
        for old in glob.glob(os.path.join(out, "tolvane-*.whl")):
            os.remove(old)
        os.replace(os.path.join(built, name), os.path.join(out, name))
        print(os.path.join(out, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
