#!/usr/bin/python3
"""Builds the ONNX models that the embedder's tests and benchmarks run.

Run it with /usr/bin/python3: Debian's python3-onnx and python3-numpy serve
only that interpreter.

  make_test_models.py tiny  <folder>   small fixtures for tests/data/embedder
  make_test_models.py minilm <folder>  MiniLM-L6-shaped model (random weights),
                                       fp32 and int8, a trivial model of the same
                                       inputs and output, a 30522-line vocabulary

Every model takes "input_ids", "attention_mask" and "token_type_ids" (int64,
[1, 128]) and gives "last_hidden_state" (float) like the real embedding model.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEQUENCE = 128
HIDDEN = 384
OPSET = 17
IR_VERSION = 8

# The hand-made test vocabulary: one token per line, the id is the line number.
TINY_VOCAB = [
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
    "naive", "cafe", "don", "'", "t", "stop", "!", ".", ",", "?",
    "un", "##aff", "##able", "play", "##ing", "##s", "hello", "world",
    "中", "文", "字", "zero", "a", "b", "c", "##a", "##b", "##c",
]
# The row of "zero" is minus the rows of [CLS] and [SEP], so the text "zero"
# pools to an all-zero vector. Small integer weights keep every sum exact.
ZERO_TOKEN = "zero"


def input_infos():
    return [helper.make_tensor_value_info(name, TensorProto.INT64, [1, SEQUENCE])
            for name in ("input_ids", "attention_mask", "token_type_ids")]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quenlo-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tiny_model(path, width, flat=False):
    """Gather of a small table times a projection: each token id maps to a
    fixed row, so equal ids give equal vectors and the pooling decides the rest.
    The mask and type inputs are consumed (times zero) so the graph declares them."""
    rng = np.random.default_rng(7)
    table = rng.integers(-3, 4, (len(TINY_VOCAB), 8)).astype(np.float32)
    table[TINY_VOCAB.index(ZERO_TOKEN)] = -(table[TINY_VOCAB.index("[CLS]")] + table[TINY_VOCAB.index("[SEP]")])
    projection = rng.integers(-2, 3, (8, width)).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("MatMul", ["rows", "projection"], ["hidden"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["mask_f", "types_f"], ["side"]),
        helper.make_node("Mul", ["side", "zero"], ["nothing"]),
        helper.make_node("Unsqueeze", ["nothing", "last_axis"], ["nothing3"]),
        helper.make_node("Add", ["hidden", "nothing3"], ["state" if flat else "last_hidden_state"]),
    ]
    initializers = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(projection, "projection"),
        numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
    ]
    if flat:
        # The same values declared as one flat dimension.
        nodes.append(helper.make_node("Reshape", ["state", "flat_shape"], ["last_hidden_state"]))
        initializers.append(numpy_helper.from_array(np.array([SEQUENCE * width], dtype=np.int64), "flat_shape"))
        output_shape = [SEQUENCE * width]
    else:
        output_shape = [1, SEQUENCE, width]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, output_shape)
    save(helper.make_graph(nodes, "tiny_embedder", input_infos(), [output], initializers), path)


def make_tiny(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(TINY_VOCAB) + "\n")
    tiny_model(os.path.join(folder, "tiny_embedder.onnx"), HIDDEN)
    tiny_model(os.path.join(folder, "tiny_embedder_383.onnx"), HIDDEN - 1)
    tiny_model(os.path.join(folder, "tiny_embedder_flat.onnx"), HIDDEN, flat=True)


# ---------------------------------------------------------------------------
# MiniLM-L6 shape: 6 layers, hidden 384, 12 heads, FFN 1536, vocabulary 30522.

LAYERS = 6
HEADS = 12
FFN = 1536
VOCAB = 30522


class Builder:
    def __init__(self, quantize):
        self.quantize = quantize
        self.nodes = []
        self.initializers = []
        self.rng = np.random.default_rng(2024)
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="c"):
        n = self.name(base)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def weight(self, shape, base="w"):
        return (self.rng.standard_normal(shape) * 0.05).astype(np.float32)

    def node(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def matmul(self, x, rows, cols):
        """x @ W with a random W; dynamic-quantized (uint8 activations, int8
        weights, per-tensor scales) when the int8 model is built."""
        w = self.weight((rows, cols))
        if not self.quantize:
            return self.node("MatMul", [x, self.const(w, "w")])
        w_scale = np.float32(np.abs(w).max() / 127.0)
        w_q = np.clip(np.round(w / w_scale), -127, 127).astype(np.int8)
        xq, xs, xzp = (self.name("xq"), self.name("xs"), self.name("xzp"))
        self.nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [xq, xs, xzp]))
        product = self.node("MatMulInteger", [xq, self.const(w_q, "wq"), xzp, self.const(np.int8(0), "wzp")])
        as_float = self.node("Cast", [product], to=TensorProto.FLOAT)
        scale = self.node("Mul", [xs, self.const(w_scale, "ws")])
        return self.node("Mul", [as_float, scale])

    def dense(self, x, rows, cols):
        return self.node("Add", [self.matmul(x, rows, cols), self.const(self.weight((cols,)), "b")])

    def layer_norm(self, x):
        return self.node("LayerNormalization", [x, self.const(np.ones(HIDDEN, np.float32), "g"),
                                                self.const(np.zeros(HIDDEN, np.float32), "beta")],
                         axis=-1, epsilon=1e-12)

    def gelu(self, x):
        scaled = self.node("Mul", [x, self.const(np.float32(1 / np.sqrt(2)))])
        erf = self.node("Erf", [scaled])
        one_plus = self.node("Add", [erf, self.const(np.float32(1))])
        half = self.node("Mul", [x, self.const(np.float32(0.5))])
        return self.node("Mul", [half, one_plus])

    def heads(self, x):
        shaped = self.node("Reshape", [x, self.const(np.array([1, SEQUENCE, HEADS, HIDDEN // HEADS], np.int64))])
        return self.node("Transpose", [shaped], perm=[0, 2, 1, 3])


def make_minilm(path, quantize):
    b = Builder(quantize)
    words = b.node("Gather", [b.const(b.weight((VOCAB, HIDDEN)), "word"), "input_ids"], axis=0)
    positions = b.const(b.weight((SEQUENCE, HIDDEN)), "pos")
    types = b.node("Gather", [b.const(b.weight((2, HIDDEN)), "type"), "token_type_ids"], axis=0)
    x = b.layer_norm(b.node("Add", [b.node("Add", [words, positions]), types]))

    # Additive attention bias: 0 for real positions, -10000 for padding.
    mask_f = b.node("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    inverted = b.node("Sub", [b.const(np.float32(1)), mask_f])
    bias = b.node("Mul", [inverted, b.const(np.float32(-10000))])
    bias = b.node("Reshape", [bias, b.const(np.array([1, 1, 1, SEQUENCE], np.int64))])

    for _ in range(LAYERS):
        q = b.heads(b.dense(x, HIDDEN, HIDDEN))
        k = b.heads(b.dense(x, HIDDEN, HIDDEN))
        v = b.heads(b.dense(x, HIDDEN, HIDDEN))
        kt = b.node("Transpose", [k], perm=[0, 1, 3, 2])
        scores = b.node("Mul", [b.node("MatMul", [q, kt]), b.const(np.float32(1 / np.sqrt(HIDDEN // HEADS)))])
        probs = b.node("Softmax", [b.node("Add", [scores, bias])], axis=-1)
        context = b.node("Transpose", [b.node("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        context = b.node("Reshape", [context, b.const(np.array([1, SEQUENCE, HIDDEN], np.int64))])
        x = b.layer_norm(b.node("Add", [b.dense(context, HIDDEN, HIDDEN), x]))
        ffn = b.dense(b.gelu(b.dense(x, HIDDEN, FFN)), FFN, HIDDEN)
        x = b.layer_norm(b.node("Add", [ffn, x]))

    b.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, SEQUENCE, HIDDEN])
    graph = helper.make_graph(b.nodes, "minilm_l6_shape", input_infos(), [output], b.initializers)
    save(graph, path)


BENCH_WORDS = """the of and to in is that for it as was with be by on not he this are or his from at
which but have an they you were her she there been one all we their has would when if so no will
more about can said them what out up some into only time other than then now its over also new
like people could first after these two may any how our well way even because most through back
library capture search meaning local model text vector embedding page link note idea thought
quick brown fox jumps lazy dog reading writing product business marketing finance psychology
career life tech productivity principle question claim weight title source""".split()


def make_bench_vocab(path):
    """A vocabulary of MiniLM's size: the usual special tokens at their usual
    ids, common words, and every ASCII letter and digit alone and as a "##"
    continuation, so any English word breaks into pieces as with the real one."""
    lines = ["[PAD]"] + [f"[unused{i}]" for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    single = [chr(c) for c in range(33, 127) if not chr(c).isupper()]
    lines += single + ["##" + s for s in single if s.isalnum()]
    lines += BENCH_WORDS
    seen = set(lines)
    rng = np.random.default_rng(11)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    while len(lines) < VOCAB:
        word = "".join(rng.choice(letters, rng.integers(2, 9)))
        if rng.random() < 0.4:
            word = "##" + word
        if word not in seen:
            seen.add(word)
            lines.append(word)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_trivial(path):
    """Same inputs and output size as MiniLM with almost no work: one value per
    token, repeated over the 384 features. Timing the embedder on it shows the
    embedder's own cost apart from inference."""
    rng = np.random.default_rng(5)
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["mask_f", "types_f"], ["side"]),
        helper.make_node("Unsqueeze", ["side", "last_axis"], ["side3"]),
        helper.make_node("Add", ["rows", "side3"], ["mixed"]),
        helper.make_node("Expand", ["mixed", "full_shape"], ["last_hidden_state"]),
    ]
    initializers = [
        numpy_helper.from_array(rng.standard_normal((VOCAB, 1)).astype(np.float32), "table"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
        numpy_helper.from_array(np.array([1, SEQUENCE, HIDDEN], dtype=np.int64), "full_shape"),
    ]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, SEQUENCE, HIDDEN])
    save(helper.make_graph(nodes, "trivial", input_infos(), [output], initializers), path)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tiny", "minilm"):
        sys.exit(__doc__)
    kind, folder = sys.argv[1], sys.argv[2]
    if kind == "tiny":
        make_tiny(folder)
        return
    os.makedirs(folder, exist_ok=True)
    make_bench_vocab(os.path.join(folder, "vocab.txt"))
    make_minilm(os.path.join(folder, "minilm_fp32.onnx"), quantize=False)
    make_minilm(os.path.join(folder, "minilm_int8.onnx"), quantize=True)
    make_trivial(os.path.join(folder, "trivial.onnx"))


if __name__ == "__main__":
    main()
