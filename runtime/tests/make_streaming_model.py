#!/usr/bin/env python3
"""Writes a tiny streaming LSTM transducer (encoder, decoder and joiner in ONNX, and its token table)
that writes "HELLO WORLD" for every burst of sound that follows silence.

Usage: make_streaming_model.py FOLDER

FOLDER receives encoder.onnx, decoder.onnx, joiner.onnx and tokens.txt (blank, "▁HELLO",
"▁WORLD"). The ONNX files (IR version 8, operator set 13) are encoded here with the protocol
buffer wire format by hand, so nothing beyond the standard library is needed.

- The encoder takes 32 frames of 80 log-mel features at a time and gives, for every 4th frame, its
  loudness (a sigmoid of the frame's loudest log-mel band, 0 in silence and 1 in sound) and its onset
  (how much louder it is than the frame before, never negative). The state h carries the last
  loudness into the next chunk; c is passed through.
- The decoder gives the one-hot row of the last token of its context (two tokens).
- The joiner scores blank 0.5, "▁HELLO" 4 × onset unless the last token is "▁HELLO", and
  "▁WORLD" 4 × loudness when the last token is "▁HELLO". An onset starts the phrase, loudness
  continues it, and silence or steady sound after it is blank.
"""

import os
import struct
import sys

FLOAT, INT64 = 1, 7
CHUNK = 32
FEATURES = 80
VOCAB = 3


# The protocol buffer wire format: varints, length-delimited fields and fixed 32-bit floats.
def varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def f_int(field, value):
    return key(field, 0) + varint(value)


def f_bytes(field, data):
    if isinstance(data, str):
        data = data.encode()
    return key(field, 2) + varint(len(data)) + data


def f_float(field, value):
    return key(field, 5) + struct.pack("<f", value)


# onnx.proto messages.
def attribute(name, value):
    out = f_bytes(1, name)
    if isinstance(value, float):
        return out + f_float(2, value) + f_int(20, 1)
    if isinstance(value, int):
        return out + f_int(3, value) + f_int(20, 2)
    if isinstance(value, list):
        return out + b"".join(f_int(8, v) for v in value) + f_int(20, 7)
    raise TypeError(name)


def node(op, inputs, outputs, **attributes):
    out = b"".join(f_bytes(1, i) for i in inputs) + b"".join(f_bytes(2, o) for o in outputs)
    out += f_bytes(3, outputs[0] + "_node") + f_bytes(4, op)
    return out + b"".join(f_bytes(5, attribute(k, v)) for k, v in attributes.items())


def tensor(name, dims, values, kind=FLOAT):
    out = b"".join(f_int(1, d) for d in dims) + f_int(2, kind) + f_bytes(8, name)
    if kind == FLOAT:
        return out + f_bytes(9, struct.pack("<%df" % len(values), *values))
    return out + f_bytes(9, struct.pack("<%dq" % len(values), *values))


def value_info(name, kind, dims):
    shape = b"".join(f_bytes(1, f_bytes(2, d) if isinstance(d, str) else f_int(1, d)) for d in dims)
    tensor_type = f_int(1, kind) + f_bytes(2, shape)
    return f_bytes(1, name) + f_bytes(2, f_bytes(1, tensor_type))


def model(name, nodes, initializers, inputs, outputs, metadata):
    graph = b"".join(f_bytes(1, n) for n in nodes) + f_bytes(2, name)
    graph += b"".join(f_bytes(5, t) for t in initializers)
    graph += b"".join(f_bytes(11, value_info(*i)) for i in inputs)
    graph += b"".join(f_bytes(12, value_info(*o)) for o in outputs)
    out = f_int(1, 8) + f_bytes(2, "loomhall-tests") + f_bytes(7, graph)
    out += f_bytes(8, f_bytes(1, "") + f_int(2, 13))
    return out + b"".join(f_bytes(14, f_bytes(1, k) + f_bytes(2, str(v))) for k, v in metadata.items())


def ints(name, values):
    return tensor(name, [len(values)], values, INT64)


def scalar(name, value):
    return tensor(name, [], [value])


def encoder():
    nodes = [
        node("ReduceMax", ["x"], ["energy"], axes=[2], keepdims=0),
        node("Slice", ["energy", "three", "chunk", "one", "four"], ["every4"]),
        node("Add", ["every4", "floor"], ["lifted"]),
        node("Mul", ["lifted", "two"], ["steep"]),
        node("Sigmoid", ["steep"], ["loud"]),
        node("Slice", ["h", "zero", "one", "two_axis"], ["h_first"]),
        node("Reshape", ["h_first", "column"], ["carried"]),
        node("Slice", ["loud", "zero", "minus_one", "one"], ["loud_head"]),
        node("Concat", ["carried", "loud_head"], ["previous"], axis=1),
        node("Sub", ["loud", "previous"], ["rise"]),
        node("Relu", ["rise"], ["onset"]),
        node("Unsqueeze", ["loud", "two_axis"], ["loud3"]),
        node("Unsqueeze", ["onset", "two_axis"], ["onset3"]),
        node("Concat", ["loud3", "onset3"], ["encoder_out"], axis=2),
        node("Slice", ["loud", "minus_one", "end", "one"], ["last"]),
        node("Concat", ["last", "last"], ["last2"], axis=1),
        node("Unsqueeze", ["last2", "zero"], ["next_h"]),
        node("Identity", ["c"], ["next_c"]),
    ]
    initializers = [
        ints("zero", [0]), ints("one", [1]), ints("two_axis", [2]), ints("three", [3]), ints("four", [4]),
        ints("chunk", [CHUNK]), ints("minus_one", [-1]), ints("end", [1 << 62]), ints("column", [-1, 1]),
        scalar("floor", 5.0), scalar("two", 2.0),
    ]
    inputs = [("x", FLOAT, ["N", CHUNK, FEATURES]), ("h", FLOAT, [1, "N", 2]), ("c", FLOAT, [1, "N", 1])]
    outputs = [("encoder_out", FLOAT, ["N", CHUNK // 4, 2]), ("next_h", FLOAT, [1, "N", 2]),
               ("next_c", FLOAT, [1, "N", 1])]
    metadata = {"model_type": "lstm", "num_encoder_layers": 1, "T": CHUNK, "decode_chunk_len": CHUNK,
                "rnn_hidden_size": 1, "d_model": 2}
    return model("encoder", nodes, initializers, inputs, outputs, metadata)


def decoder():
    nodes = [
        node("Slice", ["y", "one", "two", "one"], ["last"]),
        node("Reshape", ["last", "flat"], ["token"]),
        node("Gather", ["identity", "token"], ["decoder_out"], axis=0),
    ]
    identity = [1.0 if r == c else 0.0 for r in range(VOCAB) for c in range(VOCAB)]
    initializers = [ints("one", [1]), ints("two", [2]), ints("flat", [-1]), tensor("identity", [VOCAB, VOCAB], identity)]
    metadata = {"vocab_size": VOCAB, "context_size": 2}
    return model("decoder", nodes, initializers, [("y", INT64, ["N", 2])], [("decoder_out", FLOAT, ["N", VOCAB])],
                 metadata)


def joiner():
    nodes = [
        node("MatMul", ["encoder_out", "pick_loud"], ["loud"]),
        node("MatMul", ["encoder_out", "pick_onset"], ["onset"]),
        node("MatMul", ["decoder_out", "pick_hello"], ["after_hello"]),
        node("Sub", ["unit", "after_hello"], ["not_after_hello"]),
        node("Mul", ["onset", "not_after_hello"], ["starts"]),
        node("Mul", ["starts", "gain"], ["hello"]),
        node("Mul", ["loud", "after_hello"], ["continues"]),
        node("Mul", ["continues", "gain"], ["world"]),
        node("Mul", ["loud", "nothing"], ["zeros"]),
        node("Add", ["zeros", "blank_bias"], ["blank"]),
        node("Concat", ["blank", "hello", "world"], ["logit"], axis=1),
    ]
    initializers = [
        tensor("pick_loud", [2, 1], [1.0, 0.0]), tensor("pick_onset", [2, 1], [0.0, 1.0]),
        tensor("pick_hello", [VOCAB, 1], [0.0, 1.0, 0.0]), scalar("unit", 1.0), scalar("gain", 4.0),
        scalar("nothing", 0.0), scalar("blank_bias", 0.5),
    ]
    inputs = [("encoder_out", FLOAT, ["N", 2]), ("decoder_out", FLOAT, ["N", VOCAB])]
    return model("joiner", nodes, initializers, inputs, [("logit", FLOAT, ["N", VOCAB])], {})


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in (("encoder.onnx", encoder()), ("decoder.onnx", decoder()), ("joiner.onnx", joiner())):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as out:
        out.write("<blk> 0\n\u2581HELLO 1\n\u2581WORLD 2\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
