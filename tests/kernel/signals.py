"""Known signals for the whole telephone's handset (vtel-gadget's earpiece
and microphone files: raw 48 kHz stereo 16 bit) and the checks of what came
back: used by whole_test.py and desktop_test.py."""
import math
import os
import struct

CARD_RATE, CH = 48000, 2  # the telephone's card, stereo both ways


def tone(seconds, left_hz, right_hz, amplitude=12000, rate=CARD_RATE):
    """Interleaved stereo samples: a different tone on each channel."""
    out = []
    for i in range(int(rate * seconds)):
        out.append(int(amplitude * math.sin(2 * math.pi * left_hz * i / rate)))
        out.append(int(amplitude * math.sin(2 * math.pi * right_hz * i / rate)))
    return out


def write_raw(path, samples):
    with open(path, "wb") as f:
        f.write(struct.pack("<%dh" % len(samples), *samples))


def tone_span(samples, channel, rate, threshold=3000):
    """(seconds the channel is loud, its frequency in Hz from zero crossings
    over that span, its RMS) for interleaved stereo samples."""
    x = samples[channel::2]
    block = rate // 100
    loud = [i for i in range(0, len(x) - block, block)
            if max(abs(v) for v in x[i:i + block]) > threshold]
    if not loud:
        return 0.0, 0.0, 0.0
    span = x[loud[0]:loud[-1] + block]
    crossings = sum(1 for a, b in zip(span, span[1:]) if a < 0 <= b)
    rms = math.sqrt(sum(v * v for v in span) / len(span))
    return len(span) / rate, crossings * rate / len(span), rms


def is_tone(span, want_hz, seconds):
    """tone_span's result: the tone, about that long, at its level."""
    length, hz, rms = span
    return (abs(length - seconds) <= 0.2 and abs(hz - want_hz) <= want_hz * 0.03
            and 6000 <= rms <= 10500)


def heard(ref, got):
    """How the earpiece's bytes hold the reference's: (where its first frame
    is, or -1; milliseconds missing at the end; whether every byte from that
    first frame on is the reference's)."""
    rb, gb = (struct.pack("<%dh" % len(x), *x) for x in (ref, got))
    at = gb.find(rb[:64])
    if at < 0:
        return -1, len(rb) / (2 * CH) / CARD_RATE * 1000, False
    part = gb[at:at + len(rb)]
    return at, (len(rb) - len(part)) / (2 * CH) / CARD_RATE * 1000, rb.startswith(part)


def wav_is_whole(path):
    """A WAV file whose header gives exactly the data that follows it."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(44)
    if len(head) < 44 or head[:4] != b"RIFF" or head[36:40] != b"data":
        return False
    riff, data = struct.unpack("<I", head[4:8])[0], struct.unpack("<I", head[40:44])[0]
    return riff == size - 8 and data == size - 44
