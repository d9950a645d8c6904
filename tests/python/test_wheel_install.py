"""The build's wheel installed with pip, without a package index, into a fresh
virtual environment, and the README's Python commands as written: each runs
examples/receiver.py against the real sender, and the package loads the
library it carries (or that of its installation).

TOLVANE_WHEEL names the wheel, TOLVANE_BUILD_DIR the build it came from.
"""

import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import GENEROUS, Sender

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RMS_LINE = re.compile(r"^[1-9]\d* frames received, RMS per channel ([\d.]+) ([\d.]+)", re.M)


def clean_environment(**more):
    """Ours without what points the package at this checkout or build."""
    env = {key: value for key, value in os.environ.items() if key not in ("TOLVANE_LIBRARY", "PYTHONPATH")}
    env.update(more)
    return env


def run(command, env, cwd=SOURCE, what=None):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=5 * GENEROUS)
    assert done.returncode == 0, (what or command, done.stdout[-2000:], done.stderr[-2000:])
    return done.stdout


def streamed(command, env, cwd=SOURCE):
    """The output of a receiving command run while the sender streams."""
    with Sender():
        output = run(command, env, cwd)
    lines = RMS_LINE.findall(output)
    assert len(lines) >= 2, output
    assert all(abs(float(r) - 0.7071) < 0.01 for r in lines[-1]), lines[-1]
    return output


def wheel_and_build():
    wheel, build = os.environ.get("TOLVANE_WHEEL"), os.environ.get("TOLVANE_BUILD_DIR")
    if not (wheel and build):
        pytest.fail("TOLVANE_WHEEL and TOLVANE_BUILD_DIR name no wheel and build: run these tests through ctest")
    return wheel, build


LOADED = "import tolvane, tolvane._native as n; n.library(); print(n.library_path()); print(tolvane.__version__)"


def test_the_wheel_installs_into_a_fresh_venv_and_runs_the_example(tmp_path):
    wheel, _ = wheel_and_build()
    venv = str(tmp_path / "venv")
    env = clean_environment()
    run([sys.executable, "-m", "venv", venv], env)
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "-q", wheel], env)
    loaded, version = run([python, "-c", LOADED], env, cwd=str(tmp_path)).split()
    site = run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], env).strip()
    assert loaded == os.path.join(site, "tolvane", "libtolvane.so.0"), "the library the wheel carries"
    assert version in os.path.basename(wheel)
    streamed([python, os.path.join(SOURCE, "examples", "receiver.py"), "--seconds", "6"], env, cwd=str(tmp_path))


def readme_python_blocks():
    """The indented blocks of the README's Python section, and the install line before the sections."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = re.search(r"^### Python\n(.*?)^###? ", text, re.M | re.S).group(1)
    blocks = [[line[4:] for line in block.splitlines()] for block in re.findall(r"(?:^ {4,}\S.*\n)+", section, re.M)]
    install = [line.strip() for line in text.splitlines() if line.strip().startswith("cmake --install build/native ")]
    assert len(install) == 1, install
    return install[0], blocks


def test_the_readmes_python_commands_run_as_written(tmp_path):
    _, build = wheel_and_build()
    home = str(tmp_path / "home")
    os.mkdir(home)
    env = clean_environment(HOME=home)
    install, blocks = readme_python_blocks()
    shell_blocks = [block for block in blocks if not block[0].startswith("import ")]
    python_blocks = [block for block in blocks if block[0].startswith("import ")]
    assert len(shell_blocks) == 2 and len(python_blocks) == 1, blocks

    def shell(line):
        # The README names the native preset's build: this test's is that one or another.
        return ["bash", "-c", "set -e; " + line.replace("build/native", build)]

    venv_lines, installed_lines = shell_blocks
    assert any("venv" in line for line in venv_lines) and any("--no-index" in line for line in venv_lines)
    for line in venv_lines:
        if "examples/receiver.py" in line:
            streamed(shell(line), env)
        else:
            run(shell(line), env, what=line)
    # The package of a CMake install, into $HOME as the README's install line puts it.
    run(shell(install), env, what=install)
    for line in installed_lines:
        assert "examples/receiver.py" in line
        streamed(shell(line), env)
    # The snippet, in the venv the README made.
    snippet = tmp_path / "snippet.py"
    snippet.write_text("\n".join(python_blocks[0]) + "\n")
    with Sender():
        output = run([os.path.join(home, "tolvane-venv", "bin", "python"), str(snippet)], env)
    counts = [int(line.split()[0]) for line in output.splitlines()]
    assert counts and all(count > 0 for count in counts), output


def test_pip_builds_a_wheel_without_a_library_from_the_package_folder(tmp_path):
    # As the README's `pip wheel` line does, in a copy of python/: pip builds in the folder it is given.
    folder = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), folder, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                                           "__pycache__"))
    out = tmp_path / "out"
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-q", "-w", str(out), str(folder)], clean_environment())
    import tolvane
    assert os.listdir(out) == ["tolvane-%s-py3-none-any.whl" % tolvane.__version__]
    with zipfile.ZipFile(out / os.listdir(out)[0]) as archive:
        assert not [n for n in archive.namelist() if n.endswith((".so.0", ".dll"))]
