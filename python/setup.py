"""The wheel's tag follows the library it carries (pyproject.toml holds the
rest): py3-none-any without one, else the platform the library was built for,
read from its own header, so that pip installs it only where it loads.
"""

import os
import struct

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))

# The machine field of a PE or ELF header, and the wheel platform of each.
PE_PLATFORMS = {0x014C: "win32", 0x8664: "win_amd64"}
ELF_PLATFORMS = {62: "linux_x86_64", 183: "linux_aarch64", 3: "linux_i686"}


def platform_of(path):
    """The wheel platform tag of the library at `path`; ValueError for a file of no known platform."""
    with open(path, "rb") as library:
        head = library.read(4096)
    if head[:2] == b"MZ" and len(head) >= 64:
        at = struct.unpack_from("<I", head, 60)[0]
        if head[at:at + 4] == b"PE\0\0":
            machine = struct.unpack_from("<H", head, at + 4)[0]
            if machine in PE_PLATFORMS:
                return PE_PLATFORMS[machine]
    elif head[:4] == b"\x7fELF" and len(head) >= 20 and head[5] == 1:  # little-endian
        machine = struct.unpack_from("<H", head, 18)[0]
        if machine in ELF_PLATFORMS:
            return ELF_PLATFORMS[machine]
    raise ValueError("%s is a library of no platform a wheel names" % path)


def carried_platform():
    """The platform of the library in tolvane/ (one at most), or None."""
    found = [name for name in ("libtolvane.so.0", "tolvane.dll") if os.path.exists(os.path.join(HERE, "tolvane", name))]
    if len(found) > 1:
        raise ValueError("tolvane/ holds both %s: a wheel carries the library of one platform" % " and ".join(found))
    return platform_of(os.path.join(HERE, "tolvane", found[0])) if found else None


class tagged_wheel(bdist_wheel):
    """py3-none-PLATFORM: any Python 3 (the library is loaded with ctypes), the library's platform."""

    def finalize_options(self):
        self.platform = carried_platform()
        if self.platform:
            self.plat_name = self.platform
        super().finalize_options()

    def get_tag(self):
        if self.platform is None:
            return super().get_tag()
        return "py3", "none", self.platform


setup(cmdclass={"bdist_wheel": tagged_wheel})
