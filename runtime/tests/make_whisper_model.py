#!/usr/bin/env python3
"""Writes a tiny multilingual whisper model (legacy ggml file) that hears every recording as "PHRASE".

Usage: make_whisper_model.py OUTPUT [--english-only] [WORD ...]

The words default to " Hello", " world", "." (so the text reads " Hello world."). The model has 64
dimensions, one layer on each side and F16 matrices and convolutions, about 8 MB. Every weight of
the blocks is zero and every layer norm's weight is one, so each position of the decoder sees only
its own token embedding plus its positional embedding. The embeddings of the words, the end token
and the "en" token are orthogonal rows of ±1 (rows of a Sylvester-Hadamard matrix, each with mean
zero so that layer normalisation keeps them), shared with the output projection. The decoder's
prompt is start, language, task, no-timestamps (positions 0 to 3): position p + 3 holds eight times
the row of output p, so the decoder writes the words in order and then the end token whatever the
audio says, and position 0 holds the "en" row, so language detection answers English.
"""

import struct
import sys

DIMS = 64
AUDIO_CTX = 1500
TEXT_CTX = 448
MELS = 80
FFT_BINS = 201
MULTILINGUAL_VOCAB = 51865
ENGLISH_VOCAB = 51864
WORDS_IN_FILE = 50257  # byte-pair tokens; the library adds the special tokens after them
SPACE_ID = 220
WORD_IDS = [100, 101, 102, 103, 104, 105, 106, 107]
F32, F16 = 0, 1


def hadamard_row(index):
    return [-1.0 if bin(index & column).count("1") % 2 else 1.0 for column in range(DIMS)]


def tensor(out, name, dims, kind, data=None):
    """Writes one tensor; `dims` innermost first; zeros when `data` (bytes) is None."""
    count = 1
    for dim in dims:
        count *= dim
    size = count * (4 if kind == F32 else 2)
    encoded = name.encode()
    out.write(struct.pack("<iii", len(dims), len(encoded), kind))
    out.write(struct.pack("<%di" % len(dims), *dims))
    out.write(encoded)
    if data is None:
        data = bytes(size)
    assert len(data) == size, name
    out.write(data)


def ones(count):
    return struct.pack("<%df" % count, *([1.0] * count))


def block(out, prefix, cross):
    parts = ["attn"] + (["cross_attn"] if cross else [])
    for part in parts:
        tensor(out, f"{prefix}.{part}_ln.weight", [DIMS], F32, ones(DIMS))
        tensor(out, f"{prefix}.{part}_ln.bias", [DIMS], F32)
        for weight in ("query", "key", "value", "out"):
            tensor(out, f"{prefix}.{part}.{weight}.weight", [DIMS, DIMS], F16)
        for bias in ("query", "value", "out"):
            tensor(out, f"{prefix}.{part}.{bias}.bias", [DIMS], F32)
    tensor(out, f"{prefix}.mlp_ln.weight", [DIMS], F32, ones(DIMS))
    tensor(out, f"{prefix}.mlp_ln.bias", [DIMS], F32)
    tensor(out, f"{prefix}.mlp.0.weight", [DIMS, 4 * DIMS], F16)
    tensor(out, f"{prefix}.mlp.0.bias", [4 * DIMS], F32)
    tensor(out, f"{prefix}.mlp.2.weight", [4 * DIMS, DIMS], F16)
    tensor(out, f"{prefix}.mlp.2.bias", [DIMS], F32)


def write_model(path, words, english_only):
    vocab = ENGLISH_VOCAB if english_only else MULTILINGUAL_VOCAB
    end_token = 50256 if english_only else 50257
    en_token = end_token + 2  # start of transcript, then the first language
    ids = WORD_IDS[: len(words)]
    rows = {en_token: hadamard_row(1), end_token: hadamard_row(2)}
    for i, token in enumerate(ids):
        rows[token] = hadamard_row(3 + i)
    outputs = ids + [end_token]
    with open(path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", vocab, AUDIO_CTX, DIMS, 1, 1, TEXT_CTX, DIMS, 1, 1, MELS, F16))
        out.write(struct.pack("<ii", MELS, FFT_BINS))
        out.write(bytes(MELS * FFT_BINS * 4))
        out.write(struct.pack("<i", WORDS_IN_FILE))
        names = {SPACE_ID: " "}
        names.update({token: word for token, word in zip(ids, words)})
        for token in range(WORDS_IN_FILE):
            encoded = names.get(token, "").encode()
            out.write(struct.pack("<I", len(encoded)))
            out.write(encoded)

        tensor(out, "encoder.positional_embedding", [DIMS, AUDIO_CTX], F32)
        tensor(out, "encoder.conv1.weight", [3, MELS, DIMS], F16)
        tensor(out, "encoder.conv1.bias", [1, DIMS], F32)
        tensor(out, "encoder.conv2.weight", [3, DIMS, DIMS], F16)
        tensor(out, "encoder.conv2.bias", [1, DIMS], F32)
        block(out, "encoder.blocks.0", cross=False)
        tensor(out, "encoder.ln_post.weight", [DIMS], F32, ones(DIMS))
        tensor(out, "encoder.ln_post.bias", [DIMS], F32)

        positions = bytearray(TEXT_CTX * DIMS * 4)
        positions[0 : DIMS * 4] = struct.pack("<%df" % DIMS, *rows[en_token])
        for p, token in enumerate(outputs):
            start = (p + 3) * DIMS * 4
            positions[start : start + DIMS * 4] = struct.pack("<%df" % DIMS, *[8 * x for x in rows[token]])
        tensor(out, "decoder.positional_embedding", [DIMS, TEXT_CTX], F32, bytes(positions))
        embedding = bytearray(vocab * DIMS * 2)
        for token, row in rows.items():
            embedding[token * DIMS * 2 : (token + 1) * DIMS * 2] = struct.pack("<%de" % DIMS, *row)
        tensor(out, "decoder.token_embedding.weight", [DIMS, vocab], F16, bytes(embedding))
        block(out, "decoder.blocks.0", cross=True)
        tensor(out, "decoder.ln.weight", [DIMS], F32, ones(DIMS))
        tensor(out, "decoder.ln.bias", [DIMS], F32)


def main(argv):
    args = [a for a in argv[1:] if a != "--english-only"]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    words = args[1:] or [" Hello", " world", "."]
    if len(words) > len(WORD_IDS):
        sys.stderr.write("at most %d words\n" % len(WORD_IDS))
        return 2
    write_model(args[0], words, "--english-only" in argv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
