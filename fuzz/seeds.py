#!/usr/bin/env python3
"""Writes the seed corpus of orvane_fuzz into fuzz/corpus/, one file per world.

Each seed is spelled out field by field in the order orvane_fuzz.cpp reads them, so that a seed
reads like the situation it sets up. Rerun after changing the input layout:
    python3 fuzz/seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Responses (sim::Response) and errors (the fuzzer's choice index; 7 is "any code", then a u32).
ANSWER, MUTE, REFUSE_WRITE, STALL_WRITE, FAIL_READ, FAIL_WRITE = range(6)
USUAL, GEN_FAILURE, HANDLE_EOF, NOT_CONNECTED, ABORTED, INVALID_PARAMETER, ACCESS_DENIED = range(7)
# Failable services in the fuzzer's order.
SERVICES = ["HidD_GetAttributes", "SetupDiGetClassDevsW", "SetupDiEnumDeviceInterfaces",
            "SetupDiGetDeviceInterfaceDetailW", "SetupDiDestroyDeviceInfoList", "CreateFileW",
            "WriteFile", "ReadFile", "CreateEventW", "WaitForSingleObject",
            "GetOverlappedResult", "CancelIo", "CloseHandle"]
C1, C2, C8 = 0, 1, 2  # LED write, sample read, info-block read
READ, LED, SELF_TEST = 0, 2, 3


def u8(v):
    return bytes([v & 0xFF])


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def error(code=USUAL, value=None):
    return u8(7) + u32(value) if value is not None else u8(code)


def delay(ms):
    return u8(0) if ms == 0 else u8(0x80) + u16(ms)


def behaviour(response, ms=0, err=USUAL, reply_after=None):
    """reply_after: for FAIL_READ and FAIL_WRITE, when the reply still comes (None: never)."""
    out = u8(response) + delay(ms) + error(err)
    if response in (FAIL_READ, FAIL_WRITE):
        out += u8(0) if reply_after is None else u8(0x80) + u16(reply_after)
    return out


def usual_path():
    return u8(0)


def custom_path(chars, wide=False):
    out = u8(1) + u16(len(chars)) + u8(1 if wide else 0)
    for c in chars:
        out += u16(ord(c)) if wide else u8(ord(c))
    return out


def earlier_path(index):
    return u8(2) + u8(index)


def long_path(length):  # 250 to 259 characters of 'p'
    return u8(3) + u8(length - 250)


def interface(path=None, vendor=None, product=None, no_write=False, no_read=False,
              no_instrument=False, garbled=False, calibration=None, samples=None, blocks=None):
    out = path if path is not None else usual_path()
    if product is not None:
        out += u8(3) + u16(vendor if vendor is not None else 0x30E9) + u16(product)
    elif vendor is not None:
        out += u8(2) + u16(vendor)
    else:
        out += u8(0)
    traits = no_write | no_read << 1 | no_instrument << 2 | garbled << 4
    out += u8(traits)
    if blocks is not None:
        out += u8(2) + b"".join(blocks)
    elif calibration is not None:
        out += u8(1) + u32(calibration[0]) + u32(calibration[1])
    elif samples is not None:
        out += u8(1) + u32(1000) + u32(0)
    else:
        out += u8(0)
    if blocks is not None or calibration is not None or samples is not None:
        for s in samples or [0x0200] * 5:
            out += u16(s)
    return out


def on_request(target, n, b):
    return u8(0) + u8(target) + u8(n - 1) + b


def on_command(target, command, b):
    return u8(1) + u8(target) + u8(command) + b


def default_behaviour(target, b):
    return u8(2) + u8(target) + b


def write_latency(target, ms):
    return u8(3) + u8(target) + delay(ms)


def unplug_at(target, ms):
    return u8(4) + u8(target) + u16(ms)


def unplug_after_reports(target, n):
    return u8(5) + u8(target) + u8(n - 1)


def enumerate_first(target):
    return u8(6) + u8(target)


def fail_platform_call(k, err=USUAL):
    return u8(0) + u16(k - 1) + error(err)


def fail_call(service, k, err=USUAL):
    return u8(1) + u8(SERVICES.index(service)) + u8(k - 1) + error(err)


def fail_calls_from(service, k, err=USUAL):
    return u8(2) + u8(SERVICES.index(service)) + u8(k - 1) + error(err)


def fail_heap_alloc(k):
    return u8(3) + u8(k - 1)


def no_change():
    return u8(0)


def unplug(target):
    return u8(4) + u8(target)


def plug_back(target, path=None):
    return u8(5) + u8(target) + (u8(1) + path if path is not None else u8(0))


def recalibrate(target, slope, offset, samples):
    return u8(6) + u8(target) + u32(slope) + u32(offset) + b"".join(u16(s) for s in samples)


def wait(target, ms):
    return u8(7) + u8(target) + u16(ms)


# What another process writes (hold_turn's request).
def led_request(value):
    return u8(0) + u8(value)


def sample_request():
    return u8(1)


def info_request(block_index):  # 0 serial number, 1 name, 2 calibration
    return u8(2) + u8(block_index)


def hold_turn(ms, dies=False, request=None, passing=None):
    """Another process holds the turn from now for `ms`, then ends holding it (`dies`) or lets
    go. `request`: (target, what, offset, behaviour), its request to interface `target` made
    `offset` ms into its hold. `passing`: ms that pass afterwards, before the next call."""
    out = u8(8) + u16(ms) + u8(dies | (request is not None) << 1 | (passing is not None) << 2)
    if request is not None:
        target, what, offset, answer = request
        out += u8(target) + what + u16(offset) + answer
    if passing is not None:
        out += u16(passing)
    return out


def world(interfaces, rules=(), faults=(), calls=((no_change(), READ),)):
    out = u8(len(interfaces)) + b"".join(interfaces)
    if interfaces:
        out += u8(len(rules)) + b"".join(rules)
    out += u8(len(faults)) + b"".join(faults)
    out += u8(len(calls) - 1)
    for change, function in calls:
        out += change + u8(function)
    return out


def block(text, pad=b" "):
    raw = text if isinstance(text, bytes) else text.encode("latin-1")
    return (raw + pad * 32)[:32]


READ_AND_LED = ((no_change(), READ), (no_change(), LED))
READ_TWICE = ((no_change(), READ), (no_change(), READ))

SEEDS = {
    "plausible-reading-and-led": world([interface()], calls=READ_AND_LED),
    "no-interfaces": world([], calls=((no_change(), READ), (no_change(), LED))),
    "other-hid-devices-only": world(
        [interface(vendor=0x046D, product=0xC52B), interface(product=0x002C, no_instrument=True)],
        calls=READ_AND_LED),
    "mute-instrument": world([interface()], [default_behaviour(0, behaviour(MUTE))],
                             calls=READ_AND_LED),
    "stalling-instrument": world([interface()], [default_behaviour(0, behaviour(STALL_WRITE))],
                                 calls=READ_AND_LED),
    "refused-first-writes": world(
        [interface()],
        [on_request(0, 1, behaviour(REFUSE_WRITE, err=HANDLE_EOF)),
         on_request(0, 2, behaviour(REFUSE_WRITE))],
        calls=READ_AND_LED),
    "calibration-read-times-out": world([interface()], [on_request(0, 3, behaviour(MUTE))]),
    "sample-read-fails": world(
        [interface()], [on_command(0, C2, behaviour(FAIL_READ, err=NOT_CONNECTED))],
        calls=((no_change(), READ), (no_change(), READ))),
    "two-instruments-first-open-fails": world(
        [interface(calibration=(2000, -500)), interface()],
        faults=[fail_call("CreateFileW", 1)], calls=READ_AND_LED),
    "two-instruments-second-enumerated-first": world(
        [interface(calibration=(0, 1234)), interface(calibration=(-1000, 0))],
        [enumerate_first(1)], calls=READ_AND_LED),
    "paths-255-and-256-characters": world([interface(path=long_path(256)),
                                           interface(path=long_path(255))], calls=READ_AND_LED),
    "path-with-wide-character": world(
        [interface(path=custom_path("\\\\?\\hid#wide\u0100", wide=True)), interface()]),
    "empty-and-odd-paths": world(
        [interface(path=custom_path("")), interface(path=custom_path("\x01\xff a#b{c}")),
         interface(path=earlier_path(1))], calls=READ_AND_LED),
    "unplugged-between-led-writes-then-moved": world(
        [interface()], [unplug_after_reports(0, 1)],
        calls=((no_change(), LED), (plug_back(0, custom_path("\\\\?\\hid#moved")), LED),
               (no_change(), READ))),
    "unplugged-after-discovery": world(
        [interface()],
        calls=((no_change(), READ), (unplug(0), READ), (plug_back(0), READ), (no_change(), LED))),
    "unplugged-during-a-read": world([interface()], [on_request(0, 2, behaviour(MUTE)),
                                                     unplug_at(0, 400)]),
    "late-replies": world([interface()], [default_behaviour(0, behaviour(ANSWER, 700)),
                                          write_latency(0, 250)], calls=READ_AND_LED),
    "reply-after-the-read-gave-up": world(
        [interface()], [on_request(0, 1, behaviour(ANSWER, 1200))],
        calls=((no_change(), READ), (no_change(), READ))),
    "record-allocation-fails": world([interface()], faults=[fail_heap_alloc(1)],
                                     calls=READ_AND_LED),
    "reply-allocation-fails": world([interface()], faults=[fail_heap_alloc(7)],
                                    calls=READ_AND_LED),
    "every-cancel-fails": world([interface()], [on_command(0, C8, behaviour(MUTE))],
                                faults=[fail_calls_from("CancelIo", 1)], calls=READ_AND_LED),
    "every-wait-fails": world([interface()], faults=[fail_calls_from("WaitForSingleObject", 1)],
                              calls=READ_AND_LED),
    "overlapped-result-fails": world(
        [interface()], [default_behaviour(0, behaviour(ANSWER, 10))],
        faults=[fail_call("GetOverlappedResult", 1, ABORTED),
                fail_call("GetOverlappedResult", 4, HANDLE_EOF)], calls=READ_AND_LED),
    "reads-fail-with-eof": world([interface()], faults=[fail_calls_from("ReadFile", 2, HANDLE_EOF)]),
    "platform-call-fails-mid-reading": world([interface()], faults=[fail_platform_call(30)]),
    "garbled-headers-raw-blocks": world(
        [interface(garbled=True,
                   blocks=[block(b"\x00SER\x00" + bytes(range(200, 227))), block("\xffname", b"\x00"),
                           bytes([0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F]) + bytes(24)],
                   samples=[0xFFFF] * 5)],
        calls=((no_change(), READ), (recalibrate(0, -1, -1, [0x8000] * 5), READ),
               (no_change(), SELF_TEST))),
    "extreme-calibration": world(
        [interface(calibration=(0x7FFFFFFF, -0x80000000), samples=[0xFFFF] * 5)]),
    "write-only-and-read-only-paths": world(
        [interface(no_read=True), interface(no_write=True), interface()], calls=READ_AND_LED),
    # Another process ends holding the turn while its sample read's reply is on its way, 50 ms
    # and 1500 ms after its end, once this process has called (and keeps the mutex open): the
    # reply must go nowhere, though it would land in an info-block read of a conversation that
    # began at once.
    "holder-ends-with-a-sample-reply-50-ms-away": world(
        [interface()], [default_behaviour(0, behaviour(ANSWER, 100))],
        calls=((no_change(), READ),
               (hold_turn(500, dies=True,
                          request=(0, sample_request(), 450, behaviour(ANSWER, 100))), READ),
               (no_change(), READ))),
    "holder-ends-with-a-sample-reply-1500-ms-away": world(
        [interface()], [default_behaviour(0, behaviour(ANSWER, 600))],
        calls=((no_change(), READ),
               (hold_turn(500, dies=True,
                          request=(0, sample_request(), 400, behaviour(ANSWER, 1600))), READ),
               (no_change(), READ))),
    # The same before this process's first call: the mutex goes with its holder, and the reply
    # may land in the first conversation (the case the product cannot see).
    "holder-ends-before-the-first-call": world(
        [interface()], [default_behaviour(0, behaviour(ANSWER, 300))],
        calls=((hold_turn(100, dies=True,
                          request=(0, sample_request(), 100, behaviour(ANSWER, 900)),
                          passing=400), READ),
               (no_change(), READ))),
    "holder-keeps-the-turn-past-the-wait": world(
        [interface()], calls=((hold_turn(11000), READ), (no_change(), READ), (no_change(), LED))),
    "holder-lets-go-after-its-failed-read": world(
        [interface()], [default_behaviour(0, behaviour(ANSWER, 200))],
        calls=((no_change(), LED),
               (hold_turn(1500, request=(0, info_request(2), 0,
                                         behaviour(FAIL_READ, 300, reply_after=1200))), READ),
               (no_change(), READ))),
    # A write the instrument took whose outcome says it failed: at once, its reply 1300 ms
    # later, landing in the retry's calibration read unless drained; and after its wait ran out.
    "write-fails-at-once-its-reply-1300-ms-later": world(
        [interface()],
        [on_request(0, 1, behaviour(FAIL_WRITE, 0, GEN_FAILURE, reply_after=1300)),
         default_behaviour(0, behaviour(ANSWER, 450))], calls=READ_TWICE),
    "write-fails-after-its-wait-ran-out": world(
        [interface()],
        [on_request(0, 1, behaviour(FAIL_WRITE, 1200, GEN_FAILURE, reply_after=1500)),
         default_behaviour(0, behaviour(ANSWER, 300))], calls=READ_TWICE),
    "sample-write-fails-its-reply-on-its-way": world(
        [interface()],
        [on_request(0, 4, behaviour(FAIL_WRITE, 600, GEN_FAILURE, reply_after=900)),
         default_behaviour(0, behaviour(ANSWER, 500))], calls=READ_TWICE),
    "failed-read-whose-reply-still-comes": world(
        [interface()],
        [on_request(0, 2, behaviour(FAIL_READ, 300, reply_after=1200)),
         default_behaviour(0, behaviour(ANSWER, 200))], calls=READ_TWICE),
    "eight-refused-attempts-then-a-300-ms-instrument": world(
        [interface()],
        [on_request(0, n, behaviour(REFUSE_WRITE)) for n in range(1, 9)] +
        [default_behaviour(0, behaviour(ANSWER, 300))], calls=READ_AND_LED),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as seed:
            seed.write(data)
    print(f"{len(SEEDS)} seeds in {corpus}")


if __name__ == "__main__":
    main()
