"""The build's wheel, by its contents (a Windows wheel cannot be installed
here: no Windows Python runs under Wine), and the order in which the package
looks for its library.

TOLVANE_WHEEL names the wheel of the build under test.
"""

import base64
import glob
import hashlib
import os
import re
import struct
import zipfile

import pytest

import tolvane
from tolvane import _native

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# platform tag: (the library's name in the package, its format, machine, word size in bits)
PLATFORMS = {
    "linux_x86_64": ("libtolvane.so.0", "ELF", 62, 64),
    "linux_aarch64": ("libtolvane.so.0", "ELF", 183, 64),
    "win32": ("tolvane.dll", "PE", 0x014C, 32),
    "win_amd64": ("tolvane.dll", "PE", 0x8664, 64),
}


def binary_kind(data):
    """(format, machine, bits) of an ELF or PE file's header."""
    if data[:4] == b"\x7fELF":
        return "ELF", struct.unpack_from("<H", data, 18)[0], {1: 32, 2: 64}[data[4]]
    assert data[:2] == b"MZ", "neither ELF nor PE"
    at = struct.unpack_from("<I", data, 60)[0]
    assert data[at:at + 4] == b"PE\0\0", "an MZ file without a PE header"
    machine = struct.unpack_from("<H", data, at + 4)[0]
    magic = struct.unpack_from("<H", data, at + 24)[0]  # the optional header's: PE32 or PE32+
    return "PE", machine, {0x10B: 32, 0x20B: 64}[magic]


@pytest.fixture(scope="module")
def wheel():
    path = os.environ.get("TOLVANE_WHEEL")
    if not path:
        pytest.fail("TOLVANE_WHEEL names no wheel: run these tests through ctest")
    return path


def test_the_wheel_is_tagged_for_the_library_it_carries_and_holds_the_package(wheel):
    name = os.path.basename(wheel)
    found = re.fullmatch(r"tolvane-([^-]+)-py3-none-([a-z0-9_]+)\.whl", name)
    assert found, name
    version, platform = found.groups()
    assert version == tolvane.__version__
    library, form, machine, bits = PLATFORMS[platform]
    info = "tolvane-%s.dist-info/" % version
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        wheel_file = archive.read(info + "WHEEL").decode()
        metadata = archive.read(info + "METADATA").decode()
        assert "\nTag: py3-none-%s\n" % platform in wheel_file
        assert re.search(r"^Name: tolvane$", metadata, re.M) and re.search(r"^Version: %s$" % re.escape(version),
                                                                           metadata, re.M)
        # One library, of the platform the tag names.
        libraries = {n for n in names if n.startswith("tolvane/") and not n.endswith(".py")}
        assert libraries == {"tolvane/" + library}
        assert binary_kind(archive.read("tolvane/" + library)) == (form, machine, bits)
        # The package's modules as they are in the source tree.
        modules = sorted(glob.glob(os.path.join(SOURCE, "python", "tolvane", "*.py")))
        assert {n for n in names if n.endswith(".py")} == {"tolvane/" + os.path.basename(m) for m in modules}
        for module in modules:
            with open(module, "rb") as source:
                assert archive.read("tolvane/" + os.path.basename(module)) == source.read(), module
        # RECORD lists every other file with its hash and size, as pip checks them.
        record = archive.read(info + "RECORD").decode().splitlines()
        listed = {}
        for line in record:
            path, digest, size = line.rsplit(",", 2)
            listed[path] = (digest, size)
        assert set(listed) == names
        for path, (digest, size) in listed.items():
            if path == info + "RECORD":
                continue
            data = archive.read(path)
            assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert int(size) == len(data)


def test_the_package_unpacked_from_the_wheel_finds_the_library_it_carries(wheel, tmp_path):
    platform = re.search(r"-py3-none-([a-z0-9_]+)\.whl$", wheel).group(1)
    library = PLATFORMS[platform][0]
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
    folder = str(tmp_path / "tolvane")
    os_name = "nt" if library.endswith(".dll") else "posix"
    system = lambda name: "from the system"  # noqa: E731
    assert _native.search(folder, {}, os_name, None, system) == os.path.join(folder, library)
    assert _native.search(folder, {"TOLVANE_LIBRARY": "/chosen"}, os_name, None, system) == "/chosen"


def layout(root, files):
    folder = os.path.join(root, "site", "tolvane")
    os.makedirs(folder)
    for name in files:
        with open(os.path.join(folder, name), "wb"):
            pass
    return folder


SEARCH_ORDER = [
    # (os.name, files in the package's folder, TOLVANE_LIBRARY, the _place of an install, what is loaded)
    ("posix", ["libtolvane.so.0"], None, None, "{folder}/libtolvane.so.0"),
    ("posix", ["libtolvane.so.0"], "/given/libtolvane.so.0", None, "/given/libtolvane.so.0"),
    ("posix", ["libtolvane.so.0"], None, "../../../libtolvane.so.0", "{folder}/libtolvane.so.0"),
    ("posix", [], None, "../../libtolvane.so.0", "{root}/libtolvane.so.0"),
    ("posix", [], None, None, "system:tolvane"),
    ("posix", ["tolvane.dll"], None, None, "system:tolvane"),  # not a library of this system
    ("nt", ["tolvane.dll"], None, None, "{folder}/tolvane.dll"),
    ("nt", ["tolvane.dll"], "C:/given/tolvane.dll", None, "C:/given/tolvane.dll"),
    ("nt", ["libtolvane.so.0"], None, None, "system:tolvane"),
    ("nt", [], None, None, "system:tolvane"),
]


@pytest.mark.parametrize("os_name, files, given, place, expected", SEARCH_ORDER)
def test_the_library_is_looked_for_given_first_then_carried_then_installed_then_the_systems(
        tmp_path, os_name, files, given, place, expected):
    root = str(tmp_path)
    folder = layout(root, files)
    environ = {"TOLVANE_LIBRARY": given} if given else {}
    found = _native.search(folder, environ, os_name, place, lambda name: "system:" + name)
    if "{" in expected:
        expected = os.path.normpath(expected.format(folder=folder, root=root))
    assert found == expected
