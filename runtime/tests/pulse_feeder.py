#!/usr/bin/env python3
"""Plays a WAV file into a PulseAudio pipe source's FIFO in real time, as a microphone would.

Usage: pulse_feeder.py FIFO WAV {silence|stop} [CUE]

The WAV's sample data (after its 44-byte header) must already be in the pipe source's format. It is
written in 10 ms pieces paced against the start; afterwards the feeder writes zeros in the same way
("silence") or keeps the FIFO open without writing anything more ("stop"), until it is killed.
With CUE (a file path) it writes zeros until that file exists, as a quiet room would, and plays the
WAV from then on.
"""

import os
import sys
import time


def main(argv):
    if len(argv) not in (4, 5) or argv[3] not in ("silence", "stop"):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], "rb") as wav:
        data = wav.read()[44:]
    frame = 4  # 16-bit stereo
    rate = 48000
    piece = rate // 100 * frame
    with open(argv[1], "wb", buffering=0) as fifo:
        start = time.monotonic()
        n = 0
        if len(argv) == 5:
            while not os.path.exists(argv[4]):
                fifo.write(bytes(piece))
                n += 1
                delay = start + n * 0.01 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            start = time.monotonic()
            n = 0
        while True:
            at = n * piece
            if at < len(data):
                chunk = data[at : at + piece]
            elif argv[3] == "silence":
                chunk = bytes(piece)
            else:
                while True:
                    time.sleep(3600)
            fifo.write(chunk)
            n += 1
            delay = start + n * 0.01 - time.monotonic()
            if delay > 0:
                time.sleep(delay)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
