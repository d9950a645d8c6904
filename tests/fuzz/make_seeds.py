#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into tests/fuzz/corpus/.

The seeds are real messages as the sender and other programs make them: every
header type at every width, queries, and the damaged forms the receiving side
must survive (truncated, oversized, wrong magic and type). Run it again after
changing it; the files it writes are committed.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x80008000
HEADER_BYTES = {1: 144, 2: 40, 3: 336}


def block(msg_type, bits, channels, frames, rate=22050.0, stamp=b"\x00" * 10, extra=b"", magic=MAGIC,
          info=b"", num_frames=None):
    header = bytearray(HEADER_BYTES[msg_type])
    struct.pack_into("<Iii", header, 0, magic, len(header), msg_type)
    struct.pack_into("<d", header, 16, rate)
    count = frames if num_frames is None else num_frames
    if msg_type == 2:
        struct.pack_into("<HHii", header, 24, bits & 0xFFFF, channels & 0xFFFF, count, 0)
    else:
        struct.pack_into("<ii", header, 24, bits, channels)
        struct.pack_into("<ii", header, 40, count, 0)
        header[60:60 + len(info)] = info[:80]
        if msg_type == 3:
            header[144:154] = stamp
    sample_bytes = max(bits // 8, 0) * max(channels, 0)
    data = bytes((i * 37 + 11) & 0xFF for i in range(sample_bytes * frames))
    return bytes(header) + data + extra


def query(code, text=b"", magic=MAGIC):
    message = bytearray(120)
    struct.pack_into("<Iiii", message, 0, magic, 120, 4, 0)
    struct.pack_into("<iiii", message, 16, code, 0, 0, 0)
    message[32:32 + min(len(text), 80)] = text[:80]
    return bytes(message)


def messages():
    """Name and bytes of every real and damaged message."""
    stamp = struct.pack("<Q", 0xCBC0F3E193F7CED9) + struct.pack("<H", 0x401D)  # 1709210096.789
    found = []
    for code in (0, 1, 2, 3, 4, 5, 6, -1):
        found.append(("query-%d" % code, query(code)))
    found.append(("query-long-text", query(0, b"t" * 100)))
    for msg_type in (1, 2, 3):
        for bits in (8, 16, 32, 24):
            for channels in (1, 2, 4):
                found.append(("type%d-%dx%d" % (msg_type, bits, channels),
                              block(msg_type, bits, channels, 16, stamp=stamp)))
    found.append(("timed-8192-stereo", block(3, 16, 2, 8192, stamp=stamp)))
    found.append(("timed-trailing-bytes", block(3, 16, 2, 100, extra=b"\x01\x02\x03")))
    found.append(("timed-num-frames-lies", block(3, 16, 2, 200, num_frames=100)))
    found.append(("timed-bare-header", block(3, 16, 2, 0, stamp=stamp)))
    found.append(("long-with-text", block(1, 16, 2, 10, info=b"info text " * 9)))
    found.append(("long-partial-frame", block(1, 16, 2, 0, extra=b"\x00\x01\x02")))
    found.append(("short-6-channels", block(2, 16, 6, 10)))
    found.append(("mono-8-bit-70000-frames", block(3, 8, 1, 70000)))
    found.append(("wrong-magic", block(3, 16, 2, 10, magic=0x80008001)))
    found.append(("type-0", block(3, 16, 2, 10)[:8] + struct.pack("<i", 0) + block(3, 16, 2, 10)[12:]))
    found.append(("type-5", block(3, 16, 2, 10)[:8] + struct.pack("<i", 5) + block(3, 16, 2, 10)[12:]))
    found.append(("cut-11-bytes", query(0)[:11]))
    found.append(("cut-timed-header", block(3, 16, 2, 10)[:335]))
    found.append(("cut-query", query(2)[:119]))
    # Values a hostile sender may put where a rate or a stamp goes.
    for name, value in (("inf", float("inf")), ("nan", float("nan")), ("1e300", 1e300), ("-1e300", -1e300)):
        found.append(("timed-rate-" + name, block(3, 16, 2, 16, rate=value, stamp=stamp)))
        found.append(("timed-stamp-" + name, block(3, 16, 2, 16, stamp=extended(value))))
    found.append(("timed-stamp-largest", block(3, 16, 2, 16, stamp=b"\xff" * 8 + b"\xfe\x7f")))
    return found


def extended(value):
    """The ten bytes of an x87 extended value that holds the double exactly."""
    bits, = struct.unpack("<Q", struct.pack("<d", value))
    sign, exponent, fraction = bits >> 63, (bits >> 52) & 0x7FF, bits & ((1 << 52) - 1)
    if exponent == 0x7FF:
        significand, exponent = (1 << 63) | (fraction << 11), 0x7FFF
    elif exponent == 0 and fraction == 0:
        significand, exponent = 0, 0
    else:
        significand, exponent = (1 << 63) | (fraction << 11), exponent - 1023 + 16383
    return struct.pack("<QH", significand, (sign << 15) | exponent)


def extended_integer(value):
    """The ten bytes of an x87 extended value that holds a positive integer below 2^64 exactly."""
    exponent = value.bit_length() - 1
    return struct.pack("<QH", value << (63 - exponent), exponent + 16383)


def frame(payload, sender=b"c5456.1234.1", dw_data=65):
    """A request of the layer's socket protocol around a message."""
    return struct.pack("<IIQIHH", 0x31574C54, 1, dw_data, len(payload), len(sender), 0) + sender + payload


def layer_attacks():
    """What hostile peers sent: a new sender name in every request, requests
    piled up unread, a frame with the start of the next, a header whose data
    comes a byte at a time, the longest sender name."""
    names = b"".join(frame(query(4), sender=b"c5456.%d.1" % i) for i in range(8))
    piled = b"".join(frame(block(3, 16, 2, 100)) for _ in range(3))
    trickled = struct.pack("<IIQIHH", 0x31574C54, 1, 65, 1000, 0, 0) + b"t"
    longest = b"c" + b"5" * 100 + b".1.234"
    return [("new-sender-names", names), ("piled-up-blocks", piled),
            ("frame-and-part-of-the-next", frame(query(1)) + frame(query(2))[:30]),
            ("trickled-header", trickled), ("longest-sender-name", frame(query(0), sender=longest))]


def stamp_event(what, stamp=None, advance=0, rate=0, frames=0, format_index=0, gap=0, refused=False, raw_rate=0.0):
    """One event of fuzz_stamp_check: the stamp's ten bytes, or the last one advanced by frames at the rate."""
    head = what | (8 if refused else 0) | (0 if stamp is not None else 0x10)
    stamp_bytes = stamp if stamp is not None else struct.pack("<i", advance) + bytes(6)
    return (bytes([head]) + stamp_bytes + bytes([rate]) + struct.pack("<d", raw_rate) + struct.pack("<H", frames) +
            bytes([format_index, gap]))


def stamp_sequences():
    """Streams as the sender makes them (a burst, then the tick's frames, reads between), and what hostile
    peers sent: stamps that are no times in every place, levels that would overflow, rates alternating."""
    sender = []
    for tick in range(40):
        frames = 16384 if tick < 6 else 1024 + (tick * 37) % 200
        sender.append(stamp_event(0, advance=frames, frames=min(frames, 8192)))
        sender.append(stamp_event(5, advance=0))
    not_times = [extended(float("nan")), extended(float("inf")), struct.pack("<QH", 1 << 62, 0x40FF),
                 struct.pack("<QH", 1 << 63, 0), struct.pack("<QH", 0, 0x7FFF)]
    garbage = [stamp_event(0, stamp=not_times[i % len(not_times)], rate=i % 2, frames=100) for i in range(40)]
    between = [e for i in range(20) for e in (stamp_event(0, stamp=not_times[i % len(not_times)], frames=100),
                                              stamp_event(4, advance=0, frames=1))]
    mid = sender[:20] + [stamp_event(0, stamp=not_times[0], frames=1100)] + sender[20:]
    huge = [stamp_event(0, stamp=extended_integer(i * 8 * 10**15), rate=2, frames=1, format_index=1)
            for i in range(1, 300)]
    fast = [stamp_event(0, advance=1100, rate=6, frames=1100) for _ in range(40)]
    return [("sender", sender), ("no-time-alternating-rate", garbage), ("no-time-between-type-1", between),
            ("no-time-mid-model", mid), ("levels-8e15-a-block", huge), ("rate-1e9", fast),
            ("refused-and-lost", [stamp_event(0, advance=1100, frames=1100, refused=(i % 7 == 3)) if i % 5
                                  else stamp_event(6, advance=1100, frames=1100) for i in range(40)])]


def capture(records):
    """A capture file of (arrival, dwData, answer, message) records."""
    return b"TVCAP001" + b"".join(struct.pack("<IdQIi", 28 + len(m), t, d, len(m), a) + m for t, d, a, m in records)


def captures():
    """Captures as a receiver writes them, and damaged ones."""
    now = 1709210096.789
    real = capture([(now, 65, 1, query(0)), (now + 0.05, 65, 57343, block(3, 16, 2, 100)), (now + 0.1, 65, 0, b"")])
    return [("three-records", real), ("tag-only", b"TVCAP001"), ("cut-in-a-header", real[:-10]),
            ("cut-in-a-message", real[:8 + 28 + 60]), ("size-lies", real[:8] + struct.pack("<I", 999) + real[12:]),
            ("beyond-1-MiB", b"TVCAP001" + struct.pack("<IdQIi", 28 + (1 << 20) + 1, now, 65, (1 << 20) + 1, 0)),
            ("other-tag", b"TVCAP002" + real[8:])]


def write(corpus, name, data):
    directory = os.path.join(HERE, "corpus", corpus)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as seed:
        seed.write(data)


def is_found_input(name):
    """Inputs a fuzzer found and we kept are named by the SHA-1 of their bytes."""
    return len(name) == 40 and all(c in "0123456789abcdef" for c in name)


def remove_written_seeds():
    """Removes the seeds this script wrote before, so that a seed renamed or
    dropped here goes; the found inputs kept beside them stay."""
    corpus = os.path.join(HERE, "corpus")
    if not os.path.isdir(corpus):
        return
    for harness in os.listdir(corpus):
        directory = os.path.join(corpus, harness)
        for name in os.listdir(directory):
            if not is_found_input(name):
                os.remove(os.path.join(directory, name))


def main():
    remove_written_seeds()
    for name, message in messages():
        for state in range(4):  # the harness's first byte picks the buffer's state
            write("fuzz_copydata", "%d-%s" % (state, name), bytes([state]) + message)
        write("fuzz_msg_data_bytes", name, message[:44])
        if len(message) < 40000:
            write("fuzz_layer_frames", name, frame(message))
    write("fuzz_layer_frames", "two-requests", frame(query(0)) + frame(query(4)))
    write("fuzz_layer_frames", "no-sender-name", frame(query(0), sender=b""))
    write("fuzz_layer_frames", "cut-header", frame(query(0))[:20])
    write("fuzz_layer_frames", "cut-data", frame(query(0))[:100])
    write("fuzz_layer_frames", "garbage", b"GET / HTTP/1.1\r\n\r\n")
    write("fuzz_layer_frames", "oversized", struct.pack("<IIQIHH", 0x31574C54, 1, 65, (1 << 20) + 1, 0, 0))
    write("fuzz_layer_frames", "reply-kind", struct.pack("<IIq", 0x31574C54, 2, 0))
    for name, data in layer_attacks():
        write("fuzz_layer_frames", name, data)
    for i, line in enumerate([b"", b"/dt=8", b"/DT=8 /Ch=1 /sR=48000", b"/sr=44100.9", b"/sr=-5", b"/sr=1e4",
                              b"/ch=2/sr=48000", b"/ch=abc", b"/ch=", b"x/ch=2 /channels=2", b"\t/ch=2",
                              b"/sr=1e20 /ch=-1e20", b"/sr=.5e-1 /dt=16e"]):
        write("fuzz_sender_options", "line-%02d" % i, line)
    for i, line in enumerate([b"", b"/sr=48000 /ch=1", b"/consume=fast /seconds=2.5", b"/consume=none",
                              b"/report=out.json /wav=take.wav", b"/wav=\"a b.wav\"", b"/ch=5", b"/wav=\"open",
                              b"/unknown=1"]):
        write("fuzz_receiver_options", "line-%02d" % i, line)
    zero = extended(0.0)
    for name, value in (("now", 1709210096.789), ("inf", float("inf")), ("-inf", float("-inf")),
                        ("nan", float("nan")), ("1e300", 1e300), ("9.3e15", 9.3e15), ("year-9999", 253402300799.999),
                        ("year-10000", 253402300800.0)):
        figures = struct.pack("<12d", *([value] * 12))
        write("fuzz_report", "stamp-" + name, extended(value) + zero + extended(value) + figures)
    write("fuzz_report", "stamp-largest", b"\xff" * 8 + b"\xfe\x7f")
    write("fuzz_report", "stamp-just-below-year-10000", b"\x00\xff\xff\xff\x05\xd1\xff\xeb\x24\x40")
    write("fuzz_report", "stamp-unnormal", b"\x00" * 7 + b"\x40" + b"\xff\x40")
    for name, events in stamp_sequences():
        write("fuzz_stamp_check", name, b"".join(events))
    for name, data in captures():
        write("fuzz_capture", name, data)


if __name__ == "__main__":
    main()
