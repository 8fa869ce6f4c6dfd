#!/usr/bin/env python3
"""Writes the seed corpus of the reply fuzz target into fuzz/corpus.

Each seed is laid out as fuzz_replies.cpp reads it: a flags byte, the address
polled, the command letter and payload bytes 3-8 of exchanges that are not
polls, three addresses that may be listed on the line, then one chunk per
exchange (header, ranges byte, sweep byte, reply bytes), at most eight. The
seeds start the fuzzer from instruments that answer well, frame and sum their
replies in each way, break the rules once the link has learnt them, and
answer for one another.
"""
import math
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus"

# chunk header bits
LATE, OWN, FAIL, REOPEN = 0x10, 0x20, 0x40, 0x80
# flags byte bits
COMMA, SELF_LISTED, ONE_BY_ONE, WORDS, WORD_B, STRAY, LINK_FRAMING = 0x01, 0x08, 0x10, 0x20, 0x30, 0x40, 0x80
MAX_CHUNKS = 8


def header(flags=0, addr=5, cmd=b"R", payload=bytes(6), listed=()):
    """listed: up to three other addresses on the line."""
    assert len(payload) == 6 and len(listed) <= 3
    return bytes([flags | len(listed) << 1, addr, cmd[0]]) + payload + bytes(listed) + bytes(3 - len(listed))


def reply(status, value, addr=5, cmd=b"R", framed=True, echo=True, summed=True, junk=0x5A):
    """value: 6 bytes (mantissa and exponent, or single and two spare bytes).
    summed: True for the sum of bytes 1-10, False for a spoilt one (the sum
    plus one), an int for that byte whatever the payload, or the name of
    another rule."""
    b = bytearray(13)
    b[0], b[12] = (0x10, 0x16) if framed else (junk, junk ^ 0x33)
    b[1], b[2] = (addr, cmd[0]) if echo else (junk ^ 0x11, junk ^ 0x22)
    b[3:5] = struct.pack("<H", status)
    b[5:11] = value
    total = sum(b[1:11])
    xor = 0
    for x in b[1:11]:
        xor ^= x
    rules = {True: total, False: total + 1, "complement": ~total, "negated": -total, "from-start": total + b[0],
             "payload": sum(b[3:11]), "xor": xor}
    b[11] = (summed if isinstance(summed, int) and not isinstance(summed, bool) else rules[summed]) & 0xFF
    return bytes(b)


def mantissa(x):
    if x == 0:
        return bytes(6)
    c = int(math.trunc(math.log2(abs(x))))
    e = 30 - c
    m = round(math.ldexp(x, e))
    if abs(m) >= 2**31:
        e -= 1
        m = round(math.ldexp(x, e))
    return struct.pack("<ih", m, e)


def raw_mantissa(m, e):
    return struct.pack("<ih", m, e)


def single(x):
    return struct.pack("<f", x) + b"\0\0"


def single_bits(bits):
    return struct.pack("<I", bits) + b"\0\0"


_sweep = [0]


def chunk(body, flags=0, ranges=0, sweep=None):
    """One exchange. The readout sweep's model goes round all nine unless given."""
    if sweep is None:
        sweep = _sweep[0] % 9
        _sweep[0] += 1
    return bytes([len(body) | flags, ranges, sweep]) + body


def status_of(model, ri=0, ru=0, ac=False, freq=False):
    if model <= 4:
        return ((model + 1) << 2) | (ri if model <= 2 else ru) | (0x80 if ac else 0)
    if model in (5, 6):
        return (0x40 if model == 5 else 0x60) | ri | (ru << 2) | (0x200 if ac else 0)
    return 0x20 | ri | (0x10 if freq else 0) | (ru << 7)


def poll(model, status, values, addr=5, flags=0, ranges=0, **kw):
    """A whole poll: the status read, then voltage, current, power factor and frequency as the model asks."""
    count = 1 if model <= 4 else 3 if model <= 6 or not status & 0x10 else 5
    out = b""
    for q in range(count):
        out += chunk(reply(status, values[q % len(values)], addr=addr, **kw), flags=flags if q == 0 else 0,
                     ranges=ranges)
    return out


def trailed(body, ranges=0, sweep=0):
    """A whole reply with more bytes right behind it (length nibble 14)."""
    assert len(body) == 13
    return bytes([14, ranges, sweep]) + body


def chunks(body):
    n, at = 0, 0
    while at < len(body):
        at += 3 + min(body[at] & 0x0F, 13)
        n += 1
    return n


def seed(name, body, flags=0, hdr=None):
    data = (hdr or header(flags)) + body
    assert chunks(body) <= MAX_CHUNKS, name
    (OUT / name).write_bytes(data)


def main():
    OUT.mkdir(exist_ok=True)
    for p in OUT.iterdir():
        p.unlink()

    table = {0: [mantissa(1.2)], 1: [mantissa(49.5)], 2: [mantissa(7.25)], 3: [mantissa(29.99)],
             4: [mantissa(230.0)], 5: [mantissa(3.3), mantissa(229.9), mantissa(14.35)],
             6: [mantissa(1500.0), mantissa(230.1), mantissa(6.52)]}
    for model, values in table.items():
        s = status_of(model, ri=1, ru=2, ac=model % 2 == 0)
        seed(f"framed-model{model}", poll(model, s, values) * (2 if model >= 5 else 5), flags=model & 1)
    kr40 = [single(0.125), single(229.5), single(0.00055), single(0.98), single(50.01)]
    seed("framed-kr40-frequency", poll(7, status_of(7, 3, 6, freq=True), kr40) + poll(0, status_of(7, 3, 6), kr40))
    seed("framed-kr40-dc", poll(7, status_of(7, 9, 10), kr40) * 2, flags=COMMA)

    # Instruments that keep only some of the framing, or sum by a rule of their own.
    seed("unframed-kr31", poll(5, status_of(5, 2, 3), table[5], framed=False, echo=False, summed="complement") * 2)
    s21 = status_of(3, ru=1)
    seed("framed-no-sum-kr21", b"".join(poll(3, s21, [mantissa(29.99 + i)], summed=0x99) for i in range(5)))
    seed("sum-only-kr13", poll(2, status_of(2, ri=3), table[2], framed=False, echo=False) * 5)
    seed("sum-negated-kr11", b"".join(poll(0, status_of(0, ri=2), [mantissa(0.5 * i)], summed="negated")
                                      for i in range(5)))
    seed("sum-xor-kr12", b"".join(poll(1, status_of(1, ri=1), [mantissa(10.0 + i)], echo=False, summed="xor")
                                  for i in range(5)))
    seed("sum-payload-kr32", poll(6, status_of(6, 1, 1), table[6], summed="payload") * 2)
    seed("sum-from-start-kr40", poll(7, status_of(7, 3, 6, freq=True), [single(0.125), single(229.5),
                                                                         single(0.00055), single(0.98), single(50.01)],
                                     framed=False, summed="from-start"))
    # Payloads that differ but add up the same: byte 11 keeps the complemented
    # sum and stays the same, and the sum is the rule taken.
    same_total = [bytes.fromhex(h) for h in ("000000401e00", "000040001e00", "004000001e00")]
    seed("sum-or-constant", b"".join(chunk(reply(status_of(4, ru=3), v, summed="complement")) for v in same_total)
         + poll(4, status_of(4, ru=3), table[4], summed="complement") * 2)
    # A byte 11 that stays the same shows no sum only once the payloads differ.
    seed("no-sum-same-payload", poll(4, status_of(4, ru=3), table[4], summed=0x99) * 4
         + poll(4, status_of(4, ru=3), [mantissa(231.0)], summed=0x99) * 2)

    # Learnt, then broken.
    good = poll(4, status_of(4, ru=3), table[4]) * 3
    badsum = bytearray(reply(status_of(4, ru=3), mantissa(230.0)))
    badsum[6] ^= 0x40
    seed("badsum-after-learning", good + chunk(bytes(badsum)) + poll(4, status_of(4, ru=3), table[4]))
    seed("wrongaddr-after-learning", good + chunk(reply(status_of(4, ru=3), mantissa(230.0), addr=6))
         + poll(4, status_of(4, ru=3), table[4]))
    # Framing and sum of its own after the protocol's were held: never taken.
    seed("unframed-switch", good + b"".join(poll(4, status_of(4, ru=3), [mantissa(230.0 + i)], framed=False,
                                                 echo=False, summed="complement") for i in range(4)))
    seed("short-and-missing", good + chunk(reply(status_of(4), mantissa(1.0))[:7]) + chunk(b"")
         + chunk(reply(status_of(4), mantissa(1.0))[:12]) + poll(4, status_of(4), table[4]))
    seed("short-after-whole", good + chunk(reply(status_of(4, ru=1), mantissa(-3.5))[:4], ranges=0x31))
    seed("kr31-miss-mid-poll", poll(5, status_of(5, 1, 1), table[5]) * 2
         + chunk(reply(status_of(5, 1, 1), table[5][0])) + chunk(b"\x10\x05R"))

    # Values that cannot be shown, and values wider than their field.
    s40 = status_of(7, 2, 4, freq=True)
    seed("kr40-nan-inf", poll(7, s40, [single(math.nan), single(math.inf), single(-math.inf),
                                                                 single_bits(0x7FC00001), single(3.0e38)]))
    seed("kr40-huge", poll(7, status_of(7, 7, 0, freq=True), [single(3.4e38), single(-1.0e30), single(1.0e-40),
                                                              single(-0.0), single(65504.0)]))
    s31 = status_of(5, 0, 0)
    seed("kr31-overflow", poll(5, s31, table[5]) + poll(5, s31, [raw_mantissa(0x7FFFFFFF, -32768),
                                                                     raw_mantissa(-0x80000000, -1100),
                                                                     raw_mantissa(1, 32767)]))
    seed("kr32-wide", poll(6, status_of(6, 3, 5), [raw_mantissa(0x7FFFFFFF, -200), mantissa(-1.0e15),
                                                    raw_mantissa(-1, 1074)]) * 2, flags=COMMA)

    # Range indexes past the end of their lists.
    seed("kr31-voltage-7", poll(5, status_of(5, 3, 7), table[5]) * 2)
    seed("kr40-ranges-15", poll(7, status_of(7, 15, 15, freq=True), kr40) + poll(6, status_of(7, 15, 15), kr40))
    seed("kr40-current-8", poll(7, status_of(7, 8, 11), kr40) * 2)
    seed("no-model", poll(0, 0x0000, [mantissa(5.0)]) * 4 + poll(0, 0x0003, [mantissa(5.0)]))

    # A new model from one poll to the next; the port reopened; the line failing.
    seed("model-change", poll(0, status_of(0), table[0]) + poll(5, s31, table[5])
         + poll(7, status_of(7, 1, 2), kr40))
    seed("reopen", good + poll(5, s31, table[5], flags=REOPEN, framed=False) + poll(4, status_of(4), table[4]),
         flags=LINK_FRAMING)
    seed("line-fails", good + chunk(reply(status_of(4), mantissa(2.0)), flags=FAIL) + good)
    seed("late-bytes", good + chunk(reply(status_of(4), mantissa(2.0))[:5], flags=LATE)
         + chunk(reply(status_of(4), mantissa(2.0), addr=7), flags=LATE) + good)

    # Exchanges of their own: the ADC, a probe, other letters.
    adc = header(addr=3, cmd=b"D", payload=b"\x01" + bytes(5))
    seed("adc", b"".join(chunk(reply(0x44, struct.pack("<Hxxxx", 1000 + i), addr=3, cmd=b"D"), flags=OWN)
                         for i in range(6)), hdr=adc)
    seed("probe", b"".join(chunk(reply(status_of(6, 2, 3), mantissa(1.0), addr=9), flags=OWN) for _ in range(4))
         + poll(6, status_of(6, 2, 3), table[6], addr=9), hdr=header(ONE_BY_ONE | LINK_FRAMING, addr=9))
    seed("calibrate-reply", b"".join(chunk(reply(0x20, single(1.5), addr=2, cmd=b"F"), flags=OWN) for _ in range(4)),
         hdr=header(WORDS | STRAY, addr=2, cmd=b"F", payload=struct.pack("<fh", 1.5, 25)))
    seed("range-word-b", b"".join(chunk(reply(0x4D, mantissa(1.0), cmd=b"P"), flags=OWN) for _ in range(3)),
         hdr=header(WORD_B | STRAY, cmd=b"P", payload=bytes.fromhex("0102030405ff")))
    seed("noise", bytes(range(0, 256, 3))[:80])

    # Faults in the first replies on an open port, then good ones, then the fault again.
    s4 = status_of(4, ru=3)
    spoilt = bytearray(reply(s4, mantissa(230.0)))
    spoilt[6] ^= 0x40
    spoilt = bytes(spoilt)
    foreign = reply(s4, mantissa(230.0), addr=6)
    seed("badsum-first", chunk(spoilt) + poll(4, s4, table[4]) * 3 + chunk(spoilt))
    seed("foreign-first", chunk(foreign) + poll(4, s4, table[4]) * 3 + chunk(foreign))
    seed("garbage-first", chunk(bytes([0x6A] * 13)) + chunk(bytes(range(40, 53))) + poll(4, s4, table[4]) * 3)
    seed("badsum-thrice-first", chunk(spoilt) * 3 + poll(4, s4, table[4]) * 2 + chunk(spoilt))
    seed("badsum-twice-then-good", chunk(spoilt) * 2 + poll(4, s4, table[4]) + chunk(spoilt) * 3)
    seed("trailing-first", trailed(reply(s4, mantissa(230.0))) + poll(4, s4, table[4]) * 3
         + trailed(reply(s4, mantissa(230.0))))
    # A sum that changes with the payload and keeps no rule: never learnt.
    spoilt_run = b""
    for i in range(5):
        b = bytearray(reply(s4, mantissa(230.0 + i)))
        b[6] ^= 0x40
        spoilt_run += chunk(bytes(b))
    seed("spoilt-values", spoilt_run + poll(4, s4, table[4]) * 3)
    # Other instruments on the line: their replies, and an echo of the polled
    # address that is another's, are never the polled one's.
    seed("foreign-listed", chunk(foreign) + poll(4, s4, table[4]) * 2 + chunk(foreign) + poll(4, s4, table[4])
         + chunk(reply(s4, mantissa(230.0), addr=7)), hdr=header(SELF_LISTED, listed=(6, 7)))
    seed("foreign-own-echo", b"".join(chunk(reply(s4, mantissa(230.0 + i), addr=0x85, summed="complement"))
                                      for i in range(4)), hdr=header(listed=(0x85,)))
    # Replies echoing another address alike, their sums spoilt, then kept by chance.
    seed("dropped-then-kept", bytes.fromhex(
        "0d0000 100552bf0700000a3e00005b16" "0d0001 100552bf0700801c4300004516" "0d0002 100552bf07e0ff033a00007416"
        "0d0003 100552bf0748e17a3f0000ff18" "0d0004 100552bf073d0a48420000ee16" "0d0005 100552af070000003e00004b16"
        "0d0006 100552af070043006580003416" "0d0700 100552af07070080e02d103a00".replace(" ", "")),
         hdr=header(addr=0xFB, cmd=b"\xae", payload=bytes.fromhex("000000000006")))
    seed("unknown-status-first", chunk(reply(0x6A6A, mantissa(-9.39e31))) + poll(6, status_of(6, 1, 2), table[6]) * 2)


if __name__ == "__main__":
    main()
