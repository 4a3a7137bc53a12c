"""Writes the two ring tones of calls as small mono WAV files (our own tones, not the system's):
"Submarine.wav", a soft low double pulse for an incoming call, and "Ping.wav", one short bright
tone for the ringback. Run once; the outputs are committed."""
import math
import pathlib
import struct
import wave

RATE = 22050
HERE = pathlib.Path(__file__).resolve().parent


def tone(frequencies, seconds, volume=0.4):
    count = int(RATE * seconds)
    samples = []
    for i in range(count):
        t = i / RATE
        # Short attack, exponential release: a bell-like envelope without clicks.
        envelope = min(1.0, t / 0.01) * math.exp(-3.0 * t / seconds)
        value = sum(math.sin(2 * math.pi * f * t) for f in frequencies) / len(frequencies)
        samples.append(int(32767 * volume * envelope * value))
    return samples


def silence(seconds):
    return [0] * int(RATE * seconds)


def write(name, samples):
    with wave.open(str(HERE / name), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(struct.pack("<%dh" % len(samples), *samples))


write("Submarine.wav", tone([392.0, 588.0], 0.35) + silence(0.08) + tone([392.0, 588.0], 0.45))
write("Ping.wav", tone([1318.5, 2637.0], 0.5, volume=0.3))
