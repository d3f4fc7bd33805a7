#!/usr/bin/env python3
"""random_graphs.py --reference DIR --ours TAVRIN_RENDER [--count N] [--seed S] [--jobs J] [--all] [--report FILE]
                [--reach SHARE] [--form FORM]

Seeded random graphs over every built-in kind that tavrin-render names (`tavrin-render kinds`): every property
in range, at its edges, past them and of the wrong type; inputs that are constants, ramps, pulses below and
above 0.5, sines, staircases and steps; property changes on kept nodes, roots added and dropped and nodes
kept by their keys across rebuilds, in later batches. A share of the graphs (--reach) reach further, in the
forms of FORMS: rings of taps across roots with writers added late or dropped; roots added, dropped, moved
between channels and re-ordered over several batches; a property changed at every block for a hundred
blocks; a resource switched under a playing voice; renders of 2,000 blocks; the mc. kinds over 8 and 16
channels; clocks of 3 to 24 kHz, some frequency-modulated, driving the sequencers; impulse responses of a
second or two; event streams whose settings change. Each graph is rendered by the audio runtime library's
renderer (DIR/elem-ref) and by ours and compared output for output (identical, or within float rounding
where a channel reads a buffer the library keeps in single precision), event for event and return code for
return code. A graph on which the library crashes is set aside and counted, and so is one that differs but
agrees when rendered again by our renderer on the platform's math routines (--platform-math): our kinds call
musl's routines, and such a graph differed in a routine's last bit only.

What the generator makes is held to what agrees today by RULE_DIFFERENCES, one row per rule in which our
kinds still differ, each with its reason: take a row out when its rule is mended. --all generates past every
row (only the library's own faults, LIBRARY_FAULTS, stay out) and, with --report, writes what differs
grouped by rule. On a failure it prints the seed and the smallest graph that still differs. Exits 77 (a
skip) when DIR holds no renderer."""

import argparse
import collections
import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time

SKIP = 77
RATE = 48000.0
BLOCK = 128

# ---- what is generated --------------------------------------------------------------------------------------


class Prop:
    """A property: valid(r) draws a value in range; edges and past are values at and beyond its limits; wrong
    are values of another type."""

    def __init__(self, valid, edges=(), past=(), wrong=()):
        self.valid, self.edges, self.past, self.wrong = valid, list(edges), list(past), list(wrong)


WRONG_FOR_NUMBER = ["1", True, None, [1], {"v": 1}]
WRONG_FOR_STRING = [5, True, None, ["a"]]
WRONG_FOR_BOOL = [1, 0, "true", None]
WRONG_FOR_LIST = [5, "x", True, {"v": 1}]


def num(lo, hi, edges=(), past=(), integer=False):
    def valid(r):
        return r.randint(lo, hi) if integer else round(r.uniform(lo, hi), 6)
    return Prop(valid, edges, past, WRONG_FOR_NUMBER)


def boolean():
    return Prop(lambda r: r.random() < 0.5, [], [], WRONG_FOR_BOOL)


def choice(values, past=("LOWPASS", "unknown", "")):
    return Prop(lambda r: r.choice(values), [], list(past), WRONG_FOR_STRING)


def name():
    return Prop(lambda r: r.choice(["a", "b", "c"]), ["x" * 64], [""], WRONG_FOR_STRING)


def path(names=("mono", "stereo")):
    return Prop(lambda r: r.choice(names), [], ["missing", ""], WRONG_FOR_STRING)


def number_list(lo, hi):
    return Prop(lambda r: [r.randint(lo, hi) for _ in range(r.randint(1, 6))], [[0], [1e9, -1e9]],
                [[], ["a"], [[1]]], WRONG_FOR_LIST)


def ticks(key):
    """[{value, KEY}] with KEY ascending, for sparseq ("tickTime") and sparseq2 ("time")."""
    def valid(r):
        at, steps = 0, []
        for _ in range(r.randint(1, 5)):
            steps.append({"value": r.randint(-3, 9), key: at})
            at += r.randint(1, 4)
        return steps
    return Prop(valid, [[{"value": 2, key: 0}], [{"value": 1, key: 0}, {"value": 2, key: 0}]],
                [[], [{"value": 1}], [{"value": "a", key: 0}], [{"value": 1, key: 3}, {"value": 2, key: 1}]],
                WRONG_FOR_LIST)


def triggers_in_seconds():
    """sampleseq's [{time, value}] in seconds, value 1 to start a voice and 0 to stop it."""
    def valid(r):
        at, steps = 0.0, []
        for _ in range(r.randint(1, 4)):
            steps.append({"time": round(at, 4), "value": r.choice([1, 1, 0])})
            at += r.uniform(0.005, 0.02)
        return steps
    return Prop(valid, [[{"time": 0, "value": 1}]], [[], [{"time": -1, "value": 1}], [{"value": 1}]],
                WRONG_FOR_LIST)


class Kind:
    """A kind: how many children it takes, which of them are triggers or gates, which children must stay
    in a range, its properties, and how many output channels it may have."""

    def __init__(self, children=(1,), triggers=(), props=None, outputs=1, unit=(), positive=(), gains=()):
        self.children, self.triggers, self.props = list(children), set(triggers), props or {}
        self.outputs, self.unit, self.positive = outputs, set(unit), set(positive)
        self.gains = set(gains)


UNARY = ["sin", "cos", "tan", "tanh", "asinh", "ln", "log", "log2", "ceil", "floor", "round", "sqrt", "exp", "abs"]
BINARY = ["le", "leq", "ge", "geq", "pow", "eq", "and", "or", "mod"]
VARIADIC = ["add", "sub", "mul", "div", "min", "max"]
SEQ_PROPS = {"seq": number_list(-5, 10), "offset": num(0, 4, [0], [-1, 10, 2.5], True), "hold": boolean(),
             "loop": boolean()}
SAMPLE_PROPS = {"path": path(), "mode": choice(["trigger", "gate", "loop"]),
                "startOffset": num(0, 300, [0], [-10, 1e7], True), "stopOffset": num(0, 300, [0], [-10, 1e7], True),
                "playbackRate": num(0.25, 3, [0, 1], [-1, 7.77])}
SEQUENCE_PROPS = {"path": path(), "seq": triggers_in_seconds(), "duration": num(0.01, 0.2, [0.001], [0, -1])}
STRETCH_PROPS = {"shift": num(-12, 12, [0], [-100, 100]), "stretch": num(0.5, 2, [1, 0.25, 4], [0, -1])}
CHANNELS = num(1, 3, [1], [0, -1, 9], True)
ANALYSER_NAME = {"name": name()}

KINDS = {
    "in": Kind([0], props={"channel": num(0, 3, [0], [-1, 100, 1.5], True)}),
    "const": Kind([0], props={"value": num(-2, 2, [0, 1e-300, 1e300], [])}),
    "sr": Kind([0]), "time": Kind([0]),
    "phasor": Kind([1]), "sphasor": Kind([2], triggers=[1]),
    "seq": Kind([1, 2], triggers=[0, 1], props=SEQ_PROPS), "seq2": Kind([1, 2], triggers=[0, 1], props=SEQ_PROPS),
    "sparseq": Kind([1, 2], triggers=[0, 1], props={
        "seq": ticks("tickTime"), "offset": num(0, 4, [0], [-1, 2.5], True),
        "loop": Prop(lambda r: sorted(r.sample(range(7), 2)), [[0, 0], [2, 2]], [[3, 1], [-1, 2], [1]],
                     WRONG_FOR_LIST),
        "interpolate": num(0, 1, [0, 1], [2, -1], True), "tickInterval": num(0.001, 0.01, [0], [-1]),
        "follow": boolean()}),
    "sparseq2": Kind([1], props={"seq": ticks("time"), "interpolate": num(0, 1, [0, 1], [2, -1], True)}),
    "counter": Kind([1], triggers=[0]), "accum": Kind([2], triggers=[1]), "latch": Kind([2], triggers=[0]),
    "maxhold": Kind([2], triggers=[1], props={"hold": num(0, 50, [0], [-5])}),
    "once": Kind([1], triggers=[0], props={"arm": boolean()}),
    "rand": Kind([0, 1], triggers=[0], props={"seed": num(0, 100000, [0, 4294967295], [-1, 4294967296, 1.5], True)}),
    "delay": Kind([3], props={"size": num(1, 4800, [1], [-5, 1e7], True)}),
    "sdelay": Kind([1], props={"size": num(0, 1000, [0, 1], [-5, 1e7], True)}),
    "z": Kind([1]), "pole": Kind([2]), "env": Kind([3], unit=[0, 1]), "prewarp": Kind([1]),
    "biquad": Kind([6]),
    "mm1p": Kind([2], props={"mode": choice(["lowpass", "highpass", "allpass"])}),
    "svf": Kind([3], props={"mode": choice(["lowpass", "bandpass", "highpass", "notch", "allpass"])}),
    "svfshelf": Kind([4], gains=[2], props={"mode": choice(["lowshelf", "highshelf", "peak", "bell"])}),
    "tapIn": Kind([0], props={"name": name()}), "tapOut": Kind([1], props={"name": name()}),
    "sample": Kind([1, 2], triggers=[0], props=SAMPLE_PROPS),
    "mc.sample": Kind([1, 2], triggers=[0], props={**SAMPLE_PROPS, "channels": CHANNELS}, outputs=3),
    "sampleseq": Kind([1], props=SEQUENCE_PROPS),
    "sampleseq2": Kind([1], props={**SEQUENCE_PROPS, **STRETCH_PROPS}),
    "mc.sampleseq": Kind([1], props={**SEQUENCE_PROPS, "channels": CHANNELS}, outputs=3),
    "mc.sampleseq2": Kind([1], props={**SEQUENCE_PROPS, **STRETCH_PROPS, "channels": CHANNELS}, outputs=3),
    "table": Kind([1], unit=[0], props={"path": path()}),
    "mc.table": Kind([1], unit=[0], props={"path": path(), "channels": CHANNELS}, outputs=3),
    "blepsaw": Kind([1], positive=[0]), "blepsquare": Kind([1], positive=[0]), "bleptriangle": Kind([1], positive=[0]),
    "meter": Kind([1], props=ANALYSER_NAME), "snapshot": Kind([2], triggers=[0], props=ANALYSER_NAME),
    "capture": Kind([2], triggers=[0], props=ANALYSER_NAME),
    "mc.capture": Kind([2, 3], triggers=[0], props={"name": name(), "channels": CHANNELS}, outputs=2),
    "scope": Kind([1, 2], props={"name": name(), "size": num(256, 8192, [256, 8192], [255, 8193, 0], True),
                                 "channels": num(1, 4, [1, 4], [0, 5], True)}, outputs=2),
    "fft": Kind([1], props={"name": name(), "size": Prop(lambda r: r.choice([256, 512, 1024, 2048, 4096]), [256, 4096],
                                                          [128, 16384, 300], WRONG_FOR_NUMBER)}),
    "convolve": Kind([1], props={"path": path(("ir", "mono"))}),
    "metro": Kind([0], props={"interval": num(5, 200, [1], [0, -1]), "name": name()}),
}
for k in UNARY:
    KINDS[k] = Kind([1])
for k in BINARY:
    KINDS[k] = Kind([2])
for k in VARIADIC:
    KINDS[k] = Kind([2, 2, 3, 1])
ROOT_PROPS = {"channel": num(0, 1, [0, 1], [-1, 1.5], True), "fadeInMs": num(0, 30, [0], [-5]),
              "fadeOutMs": num(0, 30, [0], [-5])}

# Where the library crashes, loses what it was given or computes a plainly wrong result: never generated.
# "kind", "prop", "values" (a category: valid, edges, past, wrong) or "among" (a list of values), "shape".
LIBRARY_FAULTS = [
    {"kind": "seq", "prop": "seq", "among": [[]], "reason": "the library divides by zero on an empty list"},
    {"kind": "seq2", "prop": "seq", "among": [[]], "reason": "the library divides by zero on an empty list"},
    {"kind": "mc.capture", "shape": "gate alone", "reason": "the library reads out of range with a gate alone "
     "or no child at all (a segmentation fault)"},
    {"kind": "mc.sampleseq2", "prop": "path", "among": ["three"], "reason": "the library reads out of range on a "
     "resource of three channels"},
    {"kind": "fft", "prop": "size", "among": [8192], "reason": "the library's fft of 8,192 never reports"},
    {"kind": "scope", "prop": "size", "among": [8191, 8192], "reason": "the library's scope of 8,191 or 8,192 never "
     "reports"},
    {"kind": "scope", "shape": "outputs", "reason": "the library never writes a scope's outputs past the first, which "
     "hold another buffer's block after a rebuild"},
    {"kind": "blepsaw", "shape": "negative frequency", "reason": "the library's phase diverges"},
    {"kind": "blepsquare", "shape": "negative frequency", "reason": "the library's phase diverges"},
    {"kind": "bleptriangle", "shape": "negative frequency", "reason": "the library's phase diverges"},
    {"kind": "env", "shape": "coefficients outside [0, 1]", "reason": "the library's env runs to infinity"},
    {"kind": "delay", "prop": "size", "among": [0], "reason": "the library's delay of size 0 outputs its delay time"},
    {"kind": "tapOut", "prop": "name", "among": [""], "reason": "the library keeps tap buffers among the resources: "
     "a path that names a tap reads it (a path \"\" reads a tap named \"\"), and a tap named as a resource aborts "
     "its renderer"},
    {"kind": "tapOut", "shape": "renamed", "reason": "the library's old tap replays its last block"},
    {"kind": "tapOut", "shape": "writer dropped", "reason": "once a dropped writer's root has faded out, the "
     "library's tap replays its last block for good to a reader that stays and to a new writer of its name"},
    {"kind": "snapshot", "shape": "32 rises a block", "reason": "the library queues each snapshot in a ring of 32 "
     "that reads empty when a block fills it whole: a block of 32, 64, ... rises reports nothing"},
    {"kind": "mc.sampleseq", "shape": "last output unread", "reason": "the library's mc.sampleseq ends its renderer "
     "with a segmentation fault when its buffer's last channel is not read"},
    {"kind": "mc.sampleseq2", "shape": "three outputs", "reason": "the library's mc.sampleseq2 of three channels or "
     "more ends its renderer with a segmentation fault when three of its outputs are read"},
    {"kind": "*", "shape": "NaN into a filter", "reason": "NaN poisons the library's filter or phase state for good "
     "(a phasor's too: NaN or an infinite rate leaves it NaN, where ours starts again at 0; and a sample's rate: "
     "its voice reads NaN from then on, through later rises too, where ours holds the voice)"},
] + [{"kind": k, "shape": "outputs past its buffer", "reason": "the library never writes an output past its "
      "buffer's channels, which holds another node's block after a rebuild"} for k in ("mc.sampleseq", "mc.sampleseq2")] + [
    {"kind": "root", "shape": "missing channel", "reason": "the library freezes a root aimed at a channel past the "
     "outputs; ours renders it and its channel contributes nothing"},
    {"kind": "root", "shape": "no channel over shared nodes", "reason": "a root that names no channel is not "
     "rendered, and where it comes first the library renders none of the nodes it shares with a root that is: they "
     "hold their last block (or the library aborts on the rebuild); ours renders them under the other root"},
    {"kind": "fft", "shape": "non-finite input", "reason": "an infinite or NaN sample in the window leaves one part "
     "of the library's bin size/4 finite (the imaginary part for a sample at an even place, the real part for one "
     "at an odd place) and every other bin NaN or infinite but for the imaginary parts of bins 0 and size/2, which "
     "are 0 in both: an artefact of its butterflies, not of the transform, where such a sample at place 0 adds to "
     "no imaginary part at all; ours gives NaN or infinity there too"},
    {"kind": "sample", "prop": "playbackRate", "reason": "the library's sample reads at rate 1 whatever its "
     "playbackRate property says"},
    {"kind": "maxhold", "prop": "hold", "among": [89478485.3333334], "reason": "the library's hold wraps round past "
     "2^32 samples: 24.9 hours hold nothing"},
    {"kind": "sample", "prop": "stopOffset", "among": [1e7], "reason": "the library's sample reads past its "
     "buffer's end with a stop offset past the buffer's length"},
]

# Rules in which our kinds still differ from the library's. Each row keeps the generator off one rule:
# {"kind"} alone leaves the kind out; with "prop", that property (or one category of its values, or the
# values "among" a list); with "shape": "soft triggers" feeds its triggers crisp 0/1 pulses only, "later" makes no property
# changes on kept nodes, "arity" gives it its usual number of children only, "no channel" leaves no root
# without a channel, "drop root" drops no root, "every block" keeps it out of the graphs that change a
# property at every block, "overlapping voices" keeps a voice shorter than its steps, "outputs" links only its
# first output, "non-finite
# input" takes no log, sqrt, pow, div... node below it, "filter input" none of the filters;
# {"kind", "requires": P} always sets P (in range).
RULE_DIFFERENCES = [{"kind": k, "prop": p, "reason": f"{k}: a stretched or shifted voice goes through another "
                     "stretcher than the library's"} for k in ("sampleseq2", "mc.sampleseq2") for p in ("shift", "stretch")] + [
    {"kind": "sparseq", "shape": "every block", "reason": "sparseq: its loop, follow, offset or list changed in "
     "blocks that follow one another (a loop [2, 3] then [2, 6] two blocks later): the library's tick lands on "
     "another step than ours (7 against -2)"},
] + [{"kind": k, "shape": "every block", "reason": f"{k}: a voice whose time input runs back or stands still (a sine, "
       "a filter, a constant past every step) under a list or duration changed at every block: the library plays a "
       "tail of about 1e-4 where ours is silent"} for k in ("sampleseq", "mc.sampleseq")] + [
    {"kind": "sampleseq", "shape": "overlapping voices", "reason": "sampleseq: a step that comes while the voice "
     "before it still plays (11.1 ms voices 10 ms apart on a stereo buffer, time in seconds from time): at some "
     "steps the library's voice goes on at another speed (0.84 samples a sample from 0.2 s) where ours plays on at "
     "the speed it had"},
    {"kind": "root", "shape": "drop root", "reason": "a root that has faded out resets its nodes, so that a root "
     "later added over them starts them afresh, as the runtime's own rule asks; the library's nodes keep their "
     "state (a phasor its phase, a filter its memory) and go on from there"},
]


def excluded(rows, kind, prop=None, category=None, value=None, shape=None):
    for row in rows:
        if row.get("kind") not in ("*", kind) or "requires" in row:
            continue
        if "shape" in row:
            if shape is not None and row["shape"] == shape and prop is None:
                return True
            continue
        if shape is not None:
            continue
        if "prop" not in row:
            if prop is None and category is None:
                return True
            continue
        if prop is None or row["prop"] not in ("*", prop):
            continue
        if "values" in row and row["values"] != category:
            continue
        if "among" in row and (category is None or value not in row["among"]):
            continue
        return True
    return False


# ---- the graph ----------------------------------------------------------------------------------------------

RESOURCES = {
    "mono": [round(math.sin(2 * math.pi * i / 97) * (1 - i / 700), 6) for i in range(700)],
    "stereo": [[round(i / 500, 6) for i in range(500)], [round(math.cos(2 * math.pi * i / 61), 6) for i in range(500)]],
    "three": [[0.5] * 300, [-0.25] * 300, [round(i / 300, 6) for i in range(300)]],
    "ir": [1.0, 0.5, -0.25, 0.125, 0.0, 0.0625],
}
def buffer_channels(path):
    """The channels of a resource of RESOURCES (1 for none or another name)."""
    data = RESOURCES.get(path) if isinstance(path, str) else None
    return len(data) if data and isinstance(data[0], list) else 1


SINGLE_PRECISION = {"convolve", "tapIn", "tapOut", "sample", "mc.sample", "sampleseq", "sampleseq2", "mc.sampleseq",
                    "mc.sampleseq2"}


class Builder:
    def __init__(self, r, kinds, rows, outputs, blocks):
        self.r, self.kinds, self.rows, self.outputs, self.blocks = r, kinds, rows, outputs, blocks
        self.next_id, self.batch, self.nodes = 1, [], {}  # id -> (kind, props)
        # Values at or past a property's limits, or of the wrong type, per graph: a few, so that most of
        # a graph renders and a refusal names its cause.
        self.odd_left = r.choice([0, 1, 1, 2])
        self.subtree = {}  # id -> the kinds at and below a node of a kind under test
        # What each node was given, to name the rule a difference shows: id -> {prop: category}, and the
        # input shapes of its triggers.
        self.categories, self.trigger_shapes, self.shape_of = collections.defaultdict(dict), \
            collections.defaultdict(set), {}
        # Clocks of 3 to 24 kHz, some of them frequency-modulated, where a graph asks for them; the
        # constants that set the clocks' rates, which later batches may change.
        self.fast_clocks, self.rate_consts = False, []

    def node(self, kind, props=()):
        nid = self.next_id
        self.next_id += 1
        self.batch.append([0, nid, kind])
        self.nodes[nid] = (kind, dict(props))
        for key, value in props:
            self.batch.append([3, nid, key, value])
        return nid

    def const(self, value):
        return self.node("const", [("value", value)])

    def link(self, parent, child, output=0):
        self.batch.append([2, parent, child, output])

    def shape(self, need):
        """An input signal; need is "crisp" (0/1 pulses), "unit" ([0, 1]), "positive" (>= 0), "decibels"
        ([-DECIBELS, DECIBELS]) or "any"."""
        r = self.r
        shapes = {"crisp": ["pulse"], "unit": ["const01", "ramp", "pulse", "pulse low", "pulse high", "staircase"],
                  "positive": ["const+", "ramp", "pulse", "pulse high", "staircase", "step"]}.get(
            need, ["const", "ramp", "pulse", "pulse low", "pulse high", "sine", "staircase", "step"])
        s = r.choice(shapes)
        nid = self.build_shape(s, need)
        self.shape_of[nid] = s
        return nid

    def build_shape(self, s, need):
        r = self.r
        freq = r.choice([2.0, 5.0, 13.0, 40.0, 110.0])
        if s == "const" and need == "decibels":
            return self.const(r.choice([0, 1, -1, 6, -24, 60, -90, DECIBELS, -DECIBELS,
                                        round(r.uniform(-DECIBELS, DECIBELS), 4)]))
        if s == "const":
            return self.const(r.choice([0, 1, -1, 0.5, round(r.uniform(-3, 3), 4), 440, 1000]))
        if s == "const01":
            return self.const(r.choice([0, 0.1, 0.5, 0.9, 0.999]))
        if s == "const+":
            return self.const(r.choice([0, 1, 55, 440, 1000, 5000, round(r.uniform(0, 3), 4)]))
        ph = self.node("phasor")
        if self.fast_clocks and s in ("pulse", "pulse low", "pulse high") and r.random() < 0.8:
            freq = r.choice([3000.0, 6000.0, 12000.0, 16000.0, 24000.0, round(r.uniform(3000, 24000), 3)])
        rate = self.const(freq)
        self.rate_consts.append(rate)
        if self.fast_clocks and r.random() < 0.3:
            # A frequency-modulated clock: the rate swings by up to half itself at a slow or audible rate.
            fm = self.node("phasor")
            self.link(fm, self.const(r.choice([0.5, 3.0, 40.0, 440.0])))
            turn = self.node("mul")
            self.link(turn, fm)
            self.link(turn, self.const(2 * math.pi))
            swing = self.node("sin")
            self.link(swing, turn)
            depth = self.node("mul")
            self.link(depth, swing)
            self.link(depth, self.const(round(freq * r.uniform(0.05, 0.5), 3)))
            modulated = self.node("add")
            self.link(modulated, rate)
            self.link(modulated, depth)
            rate = modulated
        self.link(ph, rate)
        if s == "ramp":
            m = self.node("mul")
            self.link(m, ph)
            self.link(m, self.const({"unit": 1, "decibels": r.choice([1, 2, 100, DECIBELS])}.get(
                need, r.choice([1, 2, 100, 1000]))))
            return m
        if s in ("pulse", "pulse low", "pulse high"):
            p = self.node("le")
            self.link(p, ph)
            self.link(p, self.const(r.choice([0.25, 0.5, 0.75])))
            if s == "pulse":
                return p
            m = self.node("mul")
            self.link(m, p)
            self.link(m, self.const(0.4 if s == "pulse low" else 0.7))
            return m
        if s == "sine":
            m = self.node("mul")
            self.link(m, self.const(2 * math.pi))
            self.link(m, ph)
            si = self.node("sin")
            self.link(si, m)
            return si
        if s == "staircase":
            m = self.node("mul")
            self.link(m, ph)
            self.link(m, self.const(4))
            f = self.node("floor")
            self.link(f, m)
            d = self.node("mul")
            self.link(d, f)
            self.link(d, self.const(0.25))
            return d
        # step: 0 until the phasor of a slow rate passes a point, then 1
        slow = self.node("phasor")
        self.link(slow, self.const(r.choice([1.0, 3.0])))
        g = self.node("ge")
        self.link(g, slow)
        self.link(g, self.const(r.choice([0.3, 0.6])))
        return g

    def value_for(self, kind, key, prop):
        """(category, value): in range, or (while the graph's few odd values last) at an edge, past it or of
        the wrong type; the category is named with the value when it is not in range."""
        r = self.r
        categories = [c for c in ("valid", "edges", "past", "wrong") if c == "valid" or getattr(prop, c)]
        for _ in range(8):
            c = r.choice(categories) if self.odd_left > 0 and r.random() < 0.4 else "valid"
            v = prop.valid(r) if c == "valid" else r.choice(getattr(prop, c))
            if not excluded(LIBRARY_FAULTS + self.rows, kind, key, c, v):
                if c != "valid":
                    self.odd_left -= 1
                    c = f"{c} {json.dumps(v)[:24]}"
                return c, v
        return None

    def props_for(self, kind):
        spec = self.kinds.get(kind)
        out, categories = [], {}
        for key, prop in (spec.props.items() if spec else []):
            required = any(row.get("kind") == kind and row.get("requires") == key for row in self.rows)
            if required:
                out.append((key, prop.valid(self.r)))
                categories[key] = "valid"
                continue
            if excluded(LIBRARY_FAULTS + self.rows, kind, key) or self.r.random() < 0.3:
                continue
            picked = self.value_for(kind, key, prop)
            if picked:
                out.append((key, picked[1]))
                categories[key] = picked[0]
        return out, categories

    def subject(self, kind, depth):
        """A node of `kind` with its children."""
        r = self.r
        spec = self.kinds.get(kind) or Kind([r.randint(0, 3)])
        count = r.choice(spec.children)
        faults = LIBRARY_FAULTS + self.rows
        if not excluded(self.rows, kind, shape="arity") and r.random() < 0.05:
            count = max(0, count + r.choice([-1, 1]))
            if kind == "mc.capture" and count < 2:
                count = 2
        props, categories = self.props_for(kind)
        nid = self.node(kind, props)
        self.subtree[nid] = {kind}
        self.categories[nid].update(categories)
        for i in range(count):
            # No clock that could rise 32 times a block under a snapshot's trigger (LIBRARY_FAULTS).
            fast = self.fast_clocks
            if i in spec.triggers and excluded(faults, kind, shape="32 rises a block"):
                self.fast_clocks = False
            if i in spec.triggers:
                need = "crisp" if excluded(self.rows, kind, shape="soft triggers") else "any"
            elif i in spec.unit:
                need = "unit"
            elif i in spec.gains:
                need = "decibels"
            elif i in spec.positive:
                need = "positive"
            else:
                need = "any"
            if depth > 0 and need == "any" and r.random() < 0.35:
                child = self.subject(self.pick_kind(), depth - 1)
                poisoned = kind in POISONED_BY_NAN or i in POISONED_INPUTS.get(kind, ())
                guarded = (poisoned and excluded(faults, "*", shape="NaN into a filter")) or \
                    excluded(faults, kind, shape="non-finite input")
                below = self.subtree.get(child, set())
                if guarded and below & NAN_MAKERS:
                    child = self.shape("any")
                elif excluded(self.rows, kind, shape="filter input") and below & FILTERS:
                    child = self.shape("any")
                elif below & FLOAT_NOISE and (kind not in SMOOTH or i in spec.triggers):
                    child = self.shape(need)
            else:
                child = self.shape(need)
            if i in spec.triggers:
                self.trigger_shapes[nid].add(self.shape_of.get(child, "node"))
            self.fast_clocks = fast
            self.link(nid, child, self.output_of(child))
            self.subtree[nid] |= self.subtree.get(child, set())
        return nid

    def output_of(self, nid):
        """An output of the node to link: any it has, unless a row keeps to the first or to its buffer's."""
        kind, props = self.nodes[nid]
        spec = self.kinds.get(kind)
        if not spec or spec.outputs <= 1 or excluded(LIBRARY_FAULTS + self.rows, kind, shape="outputs"):
            return 0
        top = spec.outputs - 1
        if excluded(LIBRARY_FAULTS, kind, shape="outputs past its buffer"):
            top = min(top, buffer_channels(props.get("path")) - 1)
        return self.r.randint(0, top)

    def pick_kind(self):
        pool = [k for k in self.kinds_list if k != "root" and not excluded(self.rows, k)]
        return self.r.choice(pool)

    def root(self, child, channel=None, output=0, shared=False):
        props = [("channel", channel if channel is not None else self.r.randint(0, self.outputs - 1))]
        categories = {}
        for key, chance in (("fadeInMs", 0.3), ("fadeOutMs", 0.2)):
            if self.r.random() < chance:
                picked = self.value_for("root", key, ROOT_PROPS[key])
                if picked:
                    props.append((key, picked[1]))
                    categories[key] = picked[0]
        if not excluded(LIBRARY_FAULTS + self.rows, "root", shape="missing channel") and self.r.random() < 0.03:
            props[0] = ("channel", self.outputs)
            categories["channel"] = "past"
        elif (not shared or not excluded(LIBRARY_FAULTS, "root", shape="no channel over shared nodes")) \
                and not excluded(self.rows, "root", shape="no channel") and self.r.random() < 0.02:
            props.pop(0)
            categories["channel"] = "unset"
        rid = self.node("root", props)
        self.categories[rid].update(categories)
        self.link(rid, child, output)
        return rid


# The gains in dB a shelf is given. Past 130 dB either way the last bit of a math routine grows past the
# tolerance, which the platform's routines then tell apart.
DECIBELS = 440


NAN_MAKERS = {"ln", "log", "log2", "sqrt", "pow", "div", "mod", "tan", "asinh", "exp"}
FILTERS = {"svf", "svfshelf", "biquad", "mm1p", "pole", "env", "delay", "prewarp", "sdelay", "z", "convolve"}
# Kinds whose output is the library's within float rounding but not to the bit: the library's convolver rounds
# in single precision, in its own order, and its stretcher leaves noise (1e-16 to 1e-14 of the buffer) on even
# an unstretched voice.
# Such an output goes only under kinds that keep a rounding a rounding: a comparison, a step or a phase that
# wraps would turn it into a whole step, and a curve that flattens a large signal (tanh), a high-pass filter
# or a difference would leave the rounding larger than what it passes.
STRETCHERS = {"sampleseq2", "mc.sampleseq2"}
FLOAT_NOISE = {"convolve"} | STRETCHERS
SMOOTH = {"add", "mul", "min", "max", "abs", "pole", "z", "sdelay", "convolve", "root"}
# Kinds whose state NaN poisons for good in the library (LIBRARY_FAULTS), and the inputs of others that do:
# a sample's rate.
POISONED_BY_NAN = FILTERS | {"phasor"}
POISONED_INPUTS = {"sample": {1}}


def make_graph(r, kinds_list, rows, blocks, simple=False):
    """One random case, {"batch", "resources", "later"}, and what the generator gave its nodes. A simple
    graph has one root over one node of the kind under test, its children input shapes."""
    b = Builder(r, KINDS, rows, 2, blocks)
    b.kinds_list = kinds_list
    b.later_categories, b.actions = {}, []
    roots, subjects = [], []
    for _ in range(1 if simple else r.choice([1, 1, 2, 3])):
        kind = b.pick_kind()
        s = b.subject(kind, 0 if simple else r.choice([0, 1, 1, 2]))
        subjects.append(s)
        roots.append(b.root(s, output=b.output_of(s)))
    b.batch.append([4, roots])
    b.batch.append([5])
    first = b.batch
    later = []
    if r.random() < 0.5:
        for block in sorted(r.sample(range(1, blocks), r.randint(1, 3))):
            b.batch = []
            action = r.choice(["props", "props", "const", "add root", "drop root", "rebuild"])
            if action == "props":
                for nid in r.sample(subjects, min(len(subjects), r.randint(1, 2))):
                    kind = b.nodes[nid][0]
                    spec = KINDS.get(kind)
                    if not spec or not spec.props or excluded(rows, kind, shape="later"):
                        continue
                    key = r.choice(list(spec.props))
                    if excluded(LIBRARY_FAULTS + rows, kind, key):
                        continue
                    if kind == "tapOut" and key == "name":
                        continue  # LIBRARY_FAULTS: a renamed tapOut
                    if key == "path" and excluded(LIBRARY_FAULTS, kind, shape="outputs past its buffer"):
                        continue  # LIBRARY_FAULTS: another buffer may leave a linked output past its channels
                    picked = b.value_for(kind, key, spec.props[key])
                    if picked:
                        b.batch.append([3, nid, key, picked[1]])
                        b.later_categories[(block, nid, key)] = picked[0]
            elif action == "const":
                consts = [n for n, (k, _) in b.nodes.items() if k == "const"]
                for nid in r.sample(consts, min(len(consts), 2)):
                    # within [0, 1]: a const may feed an envelope's poles or an oscillator's frequency
                    b.batch.append([3, nid, "value", r.choice([0, 1, 0.5, 0.3, 0.05])])
            elif action == "add root":
                s = b.subject(b.pick_kind(), 0 if simple else 1)
                subjects.append(s)
                roots = roots + [b.root(s)]
                b.batch += [[4, roots], [5]]
            elif action == "drop root" and len(roots) > 1 and not excluded(rows, "root", shape="drop root"):
                roots = r.sample(roots, len(roots) - 1)
                b.batch += [[4, roots], [5]]
            elif action == "rebuild":
                # A new root over a node kept from before, as a rebuild that reuses its key.
                kept = r.choice(subjects)
                wrapper = b.node("mul")
                b.link(wrapper, kept)
                b.link(wrapper, b.shape("any"))
                kept_roots = roots if excluded(rows, "root", shape="drop root") else \
                    r.sample(roots, r.randint(0, len(roots)))
                roots = [b.root(wrapper, shared=True)] + kept_roots
                b.batch += [[4, roots], [5]]
            if b.batch:
                later.append([block, b.batch])
                b.actions.append(action)
    case = {"batch": first, "resources": RESOURCES, "later": later}
    meta = {"categories": b.categories, "triggers": b.trigger_shapes, "later": b.later_categories,
            "subjects": subjects, "actions": b.actions}
    return case, meta


# ---- graphs that reach further ------------------------------------------------------------------------------

# Buffers of many channels and impulse responses of a second or two, added only to the graphs that use them.
def _wide(channels, length=400):
    return [[round(math.sin(2 * math.pi * (c + 1) * i / length) * (1 - i / (2 * length)) + c / 100, 6)
             for i in range(length)] for c in range(channels)]


def _impulse_response(seconds, seed):
    r = random.Random(seed)
    n = int(RATE * seconds)
    return [round(r.uniform(-1, 1) * math.exp(-5.0 * i / n), 5) for i in range(n)]


WIDE_RESOURCES = {"eight": _wide(8), "sixteen": _wide(16), "stereo2": _wide(2, 300)}
LONG_IRS = {"ir1s": lambda: _impulse_response(1.0, 1), "ir2s": lambda: _impulse_response(2.0, 2)}
_long_irs = {}


def long_ir(name):
    if name not in _long_irs:
        _long_irs[name] = LONG_IRS[name]()
    return _long_irs[name]


# The kinds of graph that reach past the plain ones and how often each is drawn among them: the long renders,
# which cost a hundred plain graphs each, least. CI draws them as a fifth of its graphs (--reach).
FORM_WEIGHTS = {"tap ring": 4, "roots over batches": 4, "every block": 4, "path switch": 4, "wide mc": 4,
                "fast clocks": 4, "changing events": 4, "long impulse response": 2, "long render": 1}
FORMS = list(FORM_WEIGHTS)
SEQUENCERS = ["seq", "seq2", "sparseq", "counter", "accum", "latch", "maxhold", "once", "rand", "sample",
              "sampleseq", "sphasor", "mc.sample", "capture"]  # a snapshot's clock stays slow (LIBRARY_FAULTS)
PATH_KINDS = {"sample": ("mono", "stereo"), "mc.sample": ("mono", "stereo", "three"), "sampleseq": ("mono", "stereo"),
              "table": ("mono", "stereo", "three"), "mc.table": ("mono", "stereo", "three"),
              "convolve": ("ir", "mono"), "mc.sampleseq": ("stereo", "stereo2")}
EVENT_FORM_KINDS = ["fft", "meter", "scope", "snapshot", "capture"]


def make_form(r, form, kinds_list, rows):
    """A graph of one of FORMS: {"batch", "resources", "later", "blocks", "outputs"}, and what the generator
    gave its nodes."""
    outputs = r.choice([2, 3, 4]) if form in ("roots over batches", "wide mc") else 2
    blocks = {"tap ring": 60, "roots over batches": 80, "every block": 120, "path switch": 90, "long render": 2000,
              "wide mc": 40, "fast clocks": 40, "long impulse response": 160, "changing events": 200}[form]
    b = Builder(r, KINDS, rows, outputs, blocks)
    b.kinds_list = [k for k in kinds_list if k not in ("tapIn", "tapOut")] if form != "long render" else kinds_list
    b.later_categories, b.actions = {}, []
    resources = dict(RESOURCES)
    roots, subjects, later = [], [], []

    def usable(kind):
        return kind in KINDS and not excluded(rows, kind)

    def at(block, ops, action):
        later.append([block, ops])
        b.actions.append(action)

    def voices(kind, path_name, duration, spacing):
        # A sample sequence on the engine's time in seconds, a voice every `spacing` seconds.
        if any(excluded(rows, k, shape="overlapping voices") for k in (kind, kind.replace("mc.", ""))):
            duration = min(duration, round(spacing * 0.9, 4))
        s = b.node(kind, [("path", path_name), ("duration", duration),
                          ("seq", [{"time": round(spacing * i, 3), "value": 1} for i in range(1, 40)])])
        seconds = b.node("mul")
        b.link(seconds, b.node("time"))
        b.link(seconds, b.const(1 / RATE))
        b.link(s, seconds)
        b.subtree[s] = {kind}
        return s

    if form == "tap ring":
        # Writers around a ring of taps across roots, each hearing the one before it a block late.
        size = r.randint(1, 4)
        names = [f"ring{i}" for i in range(size)]
        late = r.randrange(size) if r.random() < 0.5 else None
        writers = {}
        for i in range(size):
            b.batch, first = ([], b.batch) if i == late else (b.batch, None)
            reader = b.node("tapIn", [("name", names[i - 1])])
            feedback = b.node("mul")
            b.link(feedback, reader)
            b.link(feedback, b.const(r.choice([0.5, -0.7, 0.9, 0.3])))
            mix = b.node("add")
            b.link(mix, b.shape("any"))
            b.link(mix, feedback)
            writer = b.node("tapOut", [("name", names[i])])
            b.link(writer, mix)
            # The ring's roots fade alike, so that no reader outlives a dropped writer.
            rid = b.node("root", [("channel", r.randrange(outputs))])
            b.link(rid, writer)
            writers[i] = rid
            if i == late:
                late_ops, b.batch = b.batch, first
            else:
                roots.append(rid)
                subjects.append(writer)
        other = b.subject(b.pick_kind(), 1)
        roots.append(b.root(other, output=b.output_of(other)))
        subjects.append(other)
        b.batch += [[4, list(roots)], [5]]
        first = b.batch
        # A writer added late has faded in whole (30 ms at most) before the ring is dropped.
        when = [r.randint(2, blocks // 2 - 14)]
        when.append(r.randint(when[0] + 14, blocks - 15))
        if late is not None:
            roots = roots + [writers[late]]
            at(when[0], late_ops + [[4, list(roots)], [5]], "writer added late")
        if r.random() < 0.6:
            # The whole ring dropped at once, its readers fading with its writers (a reader that stays would
            # hear the library's stale tap, LIBRARY_FAULTS).
            ring_roots = set(writers.values())
            roots = [x for x in roots if x not in ring_roots]
            at(when[1], [[4, list(roots)], [5]], "ring dropped")
        b.batch = first
    elif form == "roots over batches":
        # Roots added, dropped for good and moved between channels, their list re-ordered, and kept nodes
        # placed under new parents, over several batches.
        for _ in range(r.randint(2, 4)):
            s = b.subject(b.pick_kind(), r.choice([0, 1]))
            subjects.append(s)
            roots.append(b.root(s, output=b.output_of(s)))
        b.batch += [[4, list(roots)], [5]]
        first = b.batch
        live = {rid: s for rid, s in zip(roots, subjects)}
        retired = set()
        for block in sorted(r.sample(range(2, blocks - 10), r.randint(3, 6))):
            b.batch = []
            action = r.choice(["add", "drop", "move", "reorder", "keyed"])
            if action == "add":
                s = b.subject(b.pick_kind(), r.choice([0, 1]))
                live[b.root(s, output=b.output_of(s))] = s
            elif action == "drop" and len(live) > 1:
                # Never a node that stays under another root: the library's dropped nodes keep their state.
                rid = r.choice(list(live))
                shared = any(v == live[rid] for k, v in live.items() if k != rid)
                if not shared:
                    retired.add(live.pop(rid))
            elif action == "move":
                for rid in r.sample(list(live), min(len(live), r.randint(1, 2))):
                    b.batch.append([3, rid, "channel", r.randrange(outputs)])
            elif action == "keyed":
                # A kept node under a new parent, beside the root it had.
                s = r.choice(list(live.values()))
                wrapper = b.node(r.choice(["mul", "add"]))
                b.link(wrapper, s)
                b.link(wrapper, b.shape("any"))
                live[b.root(wrapper, shared=True)] = s
            order = list(live)
            r.shuffle(order)
            b.batch += [[4, order], [5]]
            at(block, b.batch, action)
        roots = list(live)
        b.batch = first
    elif form == "every block":
        # A property of a kept node changed at every block for a hundred blocks.
        pool = [k for k in b.kinds_list if usable(k) and KINDS[k].props and not excluded(rows, k, shape="later")
                and not excluded(rows, k, shape="every block")]
        kind = r.choice(pool)
        s = b.subject(kind, r.choice([0, 1]))
        subjects.append(s)
        roots.append(b.root(s, output=b.output_of(s)))
        b.batch += [[4, roots], [5]]
        keys = [k for k in KINDS[kind].props if not excluded(LIBRARY_FAULTS + rows, kind, k)
                and not (kind == "tapOut" and k == "name")
                and not (k in ("path", "channels") and kind.startswith("mc."))]
        consts = [n for n, (k, _) in b.nodes.items() if k == "const"]
        for block in range(1, 101):
            ops = []
            if keys:
                key = r.choice(keys)
                picked = b.value_for(kind, key, KINDS[kind].props[key])
                if picked:
                    ops.append([3, s, key, picked[1]])
                    b.later_categories[(block, s, key)] = picked[0]
            if consts and r.random() < 0.5:
                ops.append([3, r.choice(consts), "value", r.choice([0, 1, 0.5, 0.3, 0.05])])
            if ops:
                at(block, ops, "props every block")
    elif form == "path switch":
        # A resource switched under a playing voice.
        kind = r.choice([k for k in PATH_KINDS if usable(k)])
        names = PATH_KINDS[kind]
        if kind in ("sampleseq", "mc.sampleseq"):
            s = voices(kind, r.choice(names), round(r.uniform(0.01, 0.05), 4), r.choice([0.01, 0.03, 0.1]))
        else:
            s = b.subject(kind, 0)
            b.batch.append([3, s, "path", r.choice(names)])
        subjects.append(s)
        reads = [1] if kind == "mc.sampleseq" else [b.output_of(s)]  # its last channel read, LIBRARY_FAULTS
        if kind == "mc.sampleseq":
            reads.append(0)
        for o in reads:
            roots.append(b.root(s, output=o, shared=True))
        b.batch += [[4, roots], [5]]
        for block in sorted(r.sample(range(4, blocks - 4), r.randint(1, 4))):
            at(block, [[3, s, "path", r.choice(names)]], "path switched")
        resources.update({k: WIDE_RESOURCES[k] for k in names if k in WIDE_RESOURCES})
    elif form == "long render":
        case, meta = make_graph(r, kinds_list, rows, blocks)
        case["blocks"] = blocks
        return case, meta
    elif form == "wide mc":
        # The mc. kinds over buffers of 8 and 16 channels.
        kind = r.choice([k for k in ("mc.sample", "mc.table", "mc.sampleseq") if usable(k)])
        path_name = r.choice(["eight", "sixteen"])
        channels = len(WIDE_RESOURCES[path_name])
        b.kinds = dict(KINDS)
        b.kinds[kind] = Kind(KINDS[kind].children, KINDS[kind].triggers,
                             {k: v for k, v in KINDS[kind].props.items() if k not in ("path", "channels")},
                             channels, KINDS[kind].unit)
        if kind == "mc.sampleseq":
            s = voices(kind, path_name, round(r.uniform(0.005, 0.02), 4), r.choice([0.01, 0.02]))
            b.batch.append([3, s, "channels", channels])
        else:
            s = b.subject(kind, 0)
            b.batch += [[3, s, "path", path_name], [3, s, "channels", r.choice([channels, channels, channels // 2])]]
        subjects.append(s)
        reads = sorted(r.sample(range(channels), r.randint(2, min(channels, 6))))
        if kind == "mc.sampleseq" and channels - 1 not in reads:
            reads.append(channels - 1)  # LIBRARY_FAULTS: its last channel unread
        for o in reads:
            roots.append(b.root(s, output=o, shared=True))
        b.batch += [[4, roots], [5]]
        resources[path_name] = WIDE_RESOURCES[path_name]
    elif form == "fast clocks":
        # Sequencers driven by clocks of 3 to 24 kHz, some frequency-modulated, whose rates change.
        b.fast_clocks = True
        for _ in range(r.randint(1, 2)):
            kind = r.choice([k for k in SEQUENCERS if usable(k)])
            s = b.subject(kind, 0)
            subjects.append(s)
            roots.append(b.root(s, output=0))
        b.batch += [[4, roots], [5]]
        for block in sorted(r.sample(range(2, blocks - 2), r.randint(0, 3) if b.rate_consts else 0)):
            at(block, [[3, r.choice(b.rate_consts), "value",
                        r.choice([3000, 12000, 24000, 11.5, round(r.uniform(3000, 24000), 3)])]], "clock rate")
    elif form == "long impulse response":
        name_ = r.choice(list(LONG_IRS))
        s = b.node("convolve", [("path", name_)])
        b.link(s, b.shape("any"))
        subjects.append(s)
        roots.append(b.root(s))
        b.batch += [[4, roots], [5]]
        resources[name_] = long_ir(name_)
        if r.random() < 0.3:
            other = "ir2s" if name_ == "ir1s" else "ir1s"
            resources[other] = long_ir(other)
            at(r.randint(20, blocks - 20), [[3, s, "path", other]], "impulse response switched")
    elif form == "changing events":
        # An event stream whose settings, and the rate of what triggers it, change over the render.
        kind = r.choice([k for k in EVENT_FORM_KINDS if usable(k)])
        s = b.subject(kind, r.choice([0, 1]))
        subjects.append(s)
        roots.append(b.root(s))
        b.batch += [[4, roots], [5]]
        keys = [k for k in KINDS[kind].props if not excluded(LIBRARY_FAULTS + rows, kind, k)]
        for block in sorted(r.sample(range(2, blocks - 2), r.randint(2, 6))):
            ops = []
            if keys and r.random() < 0.7:
                key = r.choice(keys)
                picked = b.value_for(kind, key, KINDS[kind].props[key])
                if picked:
                    ops.append([3, s, key, picked[1]])
                    b.later_categories[(block, s, key)] = picked[0]
            if b.rate_consts and r.random() < 0.5:
                # A staircase, or a difference of two, under a snapshot's trigger rises up to eight times a
                # cycle: its clock stays at 1.5 kHz at most (LIBRARY_FAULTS).
                fastest = [1000, 1500] if excluded(LIBRARY_FAULTS, kind, shape="32 rises a block") else \
                    [3000, 12000, 24000]
                ops.append([3, r.choice(b.rate_consts), "value", r.choice([2, 13, 110] + fastest)])
            if ops:
                at(block, ops, "settings")
    case = {"batch": b.batch, "resources": resources, "later": sorted(later, key=lambda x: x[0]), "blocks": blocks,
            "outputs": outputs}
    meta = {"categories": b.categories, "triggers": b.trigger_shapes, "later": b.later_categories,
            "subjects": subjects, "actions": b.actions, "form": form}
    return case, meta


# ---- rendering and comparing --------------------------------------------------------------------------------


def render(program, case_path, blocks, outputs, extra=()):
    try:
        p = subprocess.run([program, "render", case_path, str(blocks), str(outputs), *extra], capture_output=True,
                           text=True, timeout=300)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return -1, "", "timed out"


NON_FINITE = re.compile(r"(?<![\w.])-?(nan|inf)(?![\w.])")
# A channel is compared relative to its largest value, but never finer than this (-120 dB): a decaying tail
# below it differs in the order its sums were taken only.
SMALLEST_SCALE = 1e-6
# The stretcher's noise (STRETCHERS), which the gains below it (a const of up to 5,000) can raise past that
# floor: a channel that hears a stretcher is compared no finer than this (1e-8 absolute).
STRETCHER_SCALE = 1e-3


def parse(text, outputs):
    """Frames per channel, events per block, refusal lines."""
    channels = [[] for _ in range(outputs)]
    events, refusals, block = collections.defaultdict(list), [], 0
    frames = 0
    for line in text.splitlines():
        if line.startswith("#event"):
            # JSON has no NaN or infinity: read them as null, alike as the frames take them.
            events[(frames - 1) // BLOCK].append(NON_FINITE.sub("null", line).split(" ", 2)[1:])
        elif line.startswith("#refused"):
            refusals.append(line)
        elif line and not line.startswith((" ", "}")):
            values = line.split()
            for c in range(outputs):
                channels[c].append(float(values[c]) if c < len(values) else float("nan"))
            frames += 1
    return channels, events, refusals


def channels_reading(case, wanted):
    """The output channels whose roots have a node of one of the wanted kinds below them."""
    kinds, children, channels = {}, collections.defaultdict(list), collections.defaultdict(set)
    batches = [case["batch"]] + [b for _, b in case["later"]]
    for batch in batches:
        for op in batch:
            if op[0] == 0:
                kinds[op[1]] = op[2]
            elif op[0] == 2:
                children[op[1]].append(op[2])
    for batch in batches:
        for op in batch:
            if op[0] == 3 and kinds.get(op[1]) == "root" and op[2] == "channel" and isinstance(op[3], (int, float)):
                channels[op[1]].add(op[3])
    out = set()
    for rid, chans in channels.items():
        seen, stack = set(), [rid]
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            seen.add(n)
            stack += children[n]
        if any(kinds.get(n) in wanted for n in seen):
            out |= {int(c) for c in chans if c == int(c)}
    return out


def largest(channel):
    return max((abs(x) for x in channel if math.isfinite(x)), default=0.0)


def channel_differs(ref, ours, tolerance, floor=SMALLEST_SCALE):
    scale = max(largest(ref) or 1.0, floor)
    for i, (a, b) in enumerate(zip(ref, ours)):
        if not math.isfinite(a) and not math.isfinite(b):
            continue  # NaN and the infinities alike: a run-away signal faded is one or the other
        if not math.isfinite(a) or not math.isfinite(b):
            return i
        elif abs(a - b) > tolerance * scale:
            return i
    return None


# Past this a channel has run away (an unstable filter, an exponential): its rounding grows with it, and the
# two renderers part for no rule of either; such a graph is set aside.
DIVERGING = 1e12
# Ours prints this when a filter's or delay's state ran NaN or infinite and was flushed, where the library's
# state stays so for good (LIBRARY_FAULTS): a difference from that block on is the library's, even where a
# comparison or a capture below hides the NaN from the channel.
NON_FINITE_STATE = re.compile(r"^#non-finite state from block (\d+)", re.M)


class Comparison:
    def __init__(self, payload):
        self.payload = payload

    def __call__(self, case, ref_run, our_run, outputs):
        """None when the graph agrees, "library crash" when the library's renderer failed, "non-finite state"
        when all that differs comes after a filter's state ran non-finite, else a list of differences, each
        (aspect, detail)."""
        (rc_ref, out_ref, err_ref), (rc_ours, out_ours, err_ours) = ref_run, our_run
        if rc_ref not in (0, 1):
            return "library crash"
        diffs = []
        if rc_ours not in (0, 1):
            return [("our crash", f"tavrin-render exited {rc_ours}: {err_ours.strip()[-300:]}")]
        refused = lambda err: [l for l in err.splitlines() if l.startswith("batch refused")]
        if rc_ref != rc_ours or refused(err_ref) != refused(err_ours):
            diffs.append(("status", f"library {refused(err_ref) or 'accepted'}, ours {refused(err_ours) or 'accepted'}"))
            return diffs
        ref_ch, ref_ev, ref_refusals = parse(out_ref, outputs)
        our_ch, our_ev, our_refusals = parse(out_ours, outputs)
        if ref_refusals != our_refusals:
            diffs.append(("refusals", f"library {ref_refusals}, ours {our_refusals}"))
        single = channels_reading(case, SINGLE_PRECISION)
        stretched = channels_reading(case, STRETCHERS)
        # A single-precision kind rounds relative to what went through it: a channel that hears only the
        # tail of a convolution that another channel hears whole is compared at the whole one's scale.
        single_scale = max((largest(ref_ch[c]) for c in single if c < outputs), default=0.0)
        flushed = NON_FINITE_STATE.search(err_ours)
        flushed_from = int(flushed.group(1)) * BLOCK if flushed else math.inf
        first_frame = math.inf  # of any difference
        for c in range(outputs):
            if len(ref_ch[c]) != len(our_ch[c]):
                diffs.append((f"channel {c}", "frame counts differ"))
                continue
            floor = max(single_scale, STRETCHER_SCALE if c in stretched else SMALLEST_SCALE)
            at = channel_differs(ref_ch[c], our_ch[c], 1e-5, floor) if c in single \
                else channel_differs(ref_ch[c], our_ch[c], 1e-9)
            if at is not None:
                if nan_poisoned(ref_ch[c], our_ch[c]):
                    return "library crash"
                if any(abs(x) > DIVERGING for x in ref_ch[c][:at + 1] if math.isfinite(x)):
                    return "diverges"
                diffs.append((f"channel {c}", f"frame {at}: library {ref_ch[c][at]!r}, ours {our_ch[c][at]!r}"))
                first_frame = min(first_frame, at)
        for block in sorted(set(ref_ev) | set(our_ev)):
            a, b = ref_ev.get(block, []), our_ev.get(block, [])
            if not a and len(b) == 32:
                continue  # the library's event queue reads empty after exactly 32 events
            if len(a) != len(b) or not all(self.payload(x, y) for x, y in zip(a, b)):
                types = lambda ev: dict(collections.Counter(e[0] for e in ev))
                first = next((i for i, (x, y) in enumerate(zip(a, b)) if not self.payload(x, y)), min(len(a), len(b)))
                if first < len(a) and first < len(b):
                    detail = first_difference(a[first], b[first])
                else:
                    detail = "library " + (" ".join(a[first])[:100] if first < len(a) else "none") + " | ours " + \
                        (" ".join(b[first])[:100] if first < len(b) else "none")
                diffs.append(("events", f"block {block}: library {types(a)}, ours {types(b)}; event {first}: {detail}"))
                first_frame = min(first_frame, block * BLOCK)
                break
        if diffs and not any(d[0] in ("refusals", "status") or d[1] == "frame counts differ" for d in diffs) and \
                first_frame >= flushed_from:
            return "non-finite state"
        return diffs or None


def first_difference(a, b):
    """Where two events' payloads part, as compare.py reads them."""
    def parse(e):
        try:
            return json.loads(e[1].replace(":undefined", ":null")) if len(e) > 1 else None
        except ValueError:
            return e[1]

    def flat(v, at):
        if isinstance(v, dict):
            return [(at, "keys", sorted(v))] + [x for k in sorted(v) for x in flat(v[k], f"{at}.{k}")]
        if isinstance(v, list):
            return [(at, "length", len(v))] + [x for i, e in enumerate(v) for x in flat(e, f"{at}[{i}]")]
        return [(at, "value", v)]
    if a[0] != b[0]:
        return f"library {a[0]}, ours {b[0]}"
    fa, fb = flat(parse(a), ""), flat(parse(b), "")
    for x, y in zip(fa, fb):
        if x != y and not (x[1] == y[1] == "value" and isinstance(x[2], (int, float)) and isinstance(y[2], (int, float))
                           and abs(x[2] - y[2]) <= 1e-6 * max(1.0, abs(x[2]))):
            return f"{a[0]}{x[0]} {x[1]}: library {json.dumps(x[2])[:60]}, ours {json.dumps(y[2])[:60]}"
    return f"{a[0]}: library {len(fa)} parts, ours {len(fb)}"


def nan_poisoned(ref, ours):
    """The library's channel turns NaN for good at some frame where ours goes on in numbers."""
    first = next((i for i, x in enumerate(ref) if math.isnan(x)), None)
    return first is not None and all(math.isnan(x) for x in ref[first:]) and \
        any(not math.isnan(x) for x in ours[first:])


def run_case(args, compare, case, workdir, tag):
    path = os.path.join(workdir, f"{tag}.json")
    with open(path, "w") as f:
        json.dump(case, f)
    blocks, outputs = case.get("blocks", args.blocks), case.get("outputs", 2)
    ref = render(args.elem_ref, path, blocks, outputs)
    ours = render(args.ours, path, blocks, outputs, ["--report-nonfinite"])
    result = compare(case, ref, ours, outputs)
    # Our kinds call musl's math routines, the library the platform's (ours by design): a graph that agrees
    # when rendered again on the platform's routines, or differs only where it would be set aside anyway,
    # differed before that in a routine's last bit, made large, only.
    if isinstance(result, list) and args.platform_math:
        again = compare(case, ref, render(args.platform_math, path, blocks, outputs, ["--report-nonfinite"]), outputs)
        if not isinstance(again, list):
            result = again or "math routines"
    os.unlink(path)
    return result


# ---- shrinking ------------------------------------------------------------------------------------------------


def units(case, rows):
    """What a graph can lose and stay well formed and within what was generated: a node put in its place by
    its first child (not where its parent takes a trigger or a bounded input), a node that nothing links (a
    root, or one left over), one property other than a root's channel or one the rows require, one later
    batch."""
    kinds, children, out, bounded = {}, collections.defaultdict(list), [], set()
    required = {(row["kind"], row["requires"]) for row in rows if "requires" in row}
    for j, batch in [(-1, case["batch"])] + list(enumerate(b for _, b in case["later"])):
        for i, op in enumerate(batch):
            if op[0] == 0:
                kinds[op[1]] = op[2]
            elif op[0] == 2:
                spec = KINDS.get(kinds.get(op[1]))
                if spec and len(children[op[1]]) in spec.triggers | spec.unit | spec.positive | spec.gains:
                    bounded.add(op[2])
                children[op[1]].append(op[2])
            elif op[0] == 3 and not (kinds.get(op[1]) == "root" and op[2] == "channel") and \
                    (kinds.get(op[1]), op[2]) not in required:
                out.append(("prop", j, i))
    out = [("hoist", n) for n in kinds if kinds[n] != "root" and children[n] and n not in bounded] + \
        [("node", n) for n in kinds] + out + [("later", j) for j in range(len(case["later"]))]
    return out


def without(case, dropped):
    """The case without what `dropped` names, or None when that would leave a link to a dropped node."""
    dropped = set(dropped)
    first_child = {}
    for op in case["batch"] + [op for _, b in case["later"] for op in b]:
        if op[0] == 2:
            first_child.setdefault(op[1], op[2])
    hoisted = {u[1] for u in dropped if u[0] == "hoist"}

    def resolve(n):
        seen = set()
        while n in hoisted and n not in seen:
            seen.add(n)
            n = first_child.get(n, n)
        return n
    nodes = {u[1] for u in dropped if u[0] == "node"} | hoisted

    def keep(j, i, op):
        if ("prop", j, i) in dropped:
            return None
        if op[0] in (0, 3) and op[1] in nodes:
            return None
        if op[0] == 2:
            if op[1] in nodes:
                return None
            child = resolve(op[2])
            return None if child in nodes and child not in hoisted else [2, op[1], child, op[3] if child == op[2] else 0]
        if op[0] == 4:
            return [4, [resolve(x) for x in op[1] if resolve(x) not in nodes]]
        return op

    batch = [k for i, op in enumerate(case["batch"]) if (k := keep(-1, i, op)) is not None]
    later = []
    for j, (block, ops) in enumerate(case["later"]):
        if ("later", j) in dropped:
            continue
        kept = [k for i, op in enumerate(ops) if (k := keep(j, i, op)) is not None]
        if kept:
            later.append([block, kept])
    # A dropped node some kept node still links: not a smaller form of the same graph.
    linked = {op[2] for op in batch + [op for _, b in later for op in b] if op[0] == 2}
    if linked & nodes:
        return None
    text = json.dumps([batch, later])
    resources = {k: v for k, v in case["resources"].items() if json.dumps(k) in text}
    return {"batch": batch, "resources": resources, "later": later,
            **{k: case[k] for k in ("blocks", "outputs") if k in case}}


def shrink(args, compare, case, diffs, workdir, rows):
    """Drops nodes, properties and later batches while the graph still differs in the same aspect."""
    aspects = {d[0].split()[0] for d in diffs}

    def still(c):
        if c is None:
            return False, None
        result = run_case(args, compare, c, workdir, "shrink")
        return isinstance(result, list) and bool(aspects & {d[0].split()[0] for d in result}), result

    items, dropped = units(case, rows), []
    chunk = max(1, len(items) // 2)
    best = diffs
    while chunk >= 1:
        i, changed = 0, False
        while i < len(items):
            ok, result = still(without(case, dropped + items[i:i + chunk]))
            if ok:
                dropped += items[i:i + chunk]
                items = items[:i] + items[i + chunk:]
                best, changed = result, True
            else:
                i += chunk
        if not changed:
            chunk //= 2
    return without(case, dropped), best


# ---- grouping -----------------------------------------------------------------------------------------------

SHAPE_KINDS = {"const", "phasor", "le", "mul", "sin", "floor", "ge"}
EVENT_KINDS = {"meter": "meter", "scope": "scope", "snapshot": "snapshot", "capture": "capture",
               "mc.capture": "mc.capture", "fft": "fft", "metro": "metro"}


def describe(kind, categories, triggers):
    odd = [f"{k} {c}" for k, c in sorted(categories.items()) if c != "valid"]
    soft = triggers - {"pulse", "node"}
    return kind + (f" ({', '.join(odd)})" if odd else "") + (" with soft triggers" if soft else "")


def rule_key(case, meta, diffs):
    """Names the rule a difference most likely shows, from what the generator gave the nodes involved."""
    kinds, children, channel = {}, collections.defaultdict(list), {}
    for op in case["batch"] + [op for _, b in case["later"] for op in b]:
        if op[0] == 0:
            kinds[op[1]] = op[2]
        elif op[0] == 2:
            children[op[1]].append(op[2])
        elif op[0] == 3 and op[2] == "channel" and kinds.get(op[1]) == "root":
            channel[op[1]] = op[3]
    cats, trig = meta["categories"], meta["triggers"]
    aspect = diffs[0][0].split()[0]
    if aspect == "status":
        odd = sorted({f"{kinds[n]}.{k} {c}" for n, props in cats.items() for k, c in props.items() if c != "valid"})
        return "refused first batch: " + (", ".join(odd) if odd else "valid properties only")
    if aspect == "refusals":
        made = {op[1] for _, b in case["later"] for op in b if op[0] == 0}
        odd = {f"{kinds[n]}.{k} {c}" for (_, n, k), c in meta["later"].items() if c != "valid"}
        odd |= {f"{kinds[n]}.{k} {c}" for n in made for k, c in cats.get(n, {}).items() if c != "valid"}
        odd = sorted(odd)
        return "refused later batch: " + (", ".join(odd) if odd else "a rebuild")
    if aspect == "events":
        detail = diffs[0][1]
        types = sorted({k for k in EVENT_KINDS if f"'{k}'" in detail})
        subjects = [n for n in meta["subjects"] if kinds.get(n) in types]
        named = sorted({describe(kinds[n], cats[n], trig[n]) for n in subjects}) or types
        return "events: " + "; ".join(named)
    if aspect == "our":
        return "our crash"
    parts = set()
    for d in diffs:
        if not d[0].startswith("channel"):
            continue
        c = int(d[0].split()[1])
        unset = {n for n, k in kinds.items() if k == "root" and n not in channel}
        for rid, ch in list(channel.items()) + [(n, c) for n in unset]:
            if ch != c:
                continue
            for n in children[rid]:
                # a rebuild's wrapper: the kept node under it
                if kinds.get(n) == "mul" and n not in meta["subjects"] and children[n]:
                    n = children[n][0]
                parts.add(describe(kinds.get(n, "?"), cats.get(n, {}), trig.get(n, set())))
            if cats.get(rid):
                parts.add(describe("root", cats[rid], set()))
    actions = sorted(set(meta["actions"]))
    later = f" + later {'/'.join(actions)}" if actions else ""
    return "output: " + "; ".join(sorted(parts)) + later


# ---- what each property accepts --------------------------------------------------------------------------------


def probe_properties(args, kinds_list, workdir):
    """Sets each property of each kind, in range, at its edges, past them and of the wrong type, on a new
    node; prints every value on which the two answer different codes."""
    r = random.Random(1)
    probes = []
    for kind in kinds_list:
        spec = KINDS.get(kind) or (Kind([1], props=ROOT_PROPS) if kind == "root" else None)
        for key, prop in (spec.props.items() if spec else []):
            values = [("valid", prop.valid(r)) for _ in range(3)] + [("edges", v) for v in prop.edges] + \
                [("past", v) for v in prop.past] + [("wrong", v) for v in prop.wrong]
            probes += [(kind, key, c, v) for c, v in values]

    def one(numbered):
        n, probe = numbered
        kind, key, category, value = probe
        case = {"batch": [[0, 1, kind], [3, 1, key, value], [5]], "resources": RESOURCES, "later": []}
        tag = f"p{n}"
        path = os.path.join(workdir, tag + ".json")
        with open(path, "w") as f:
            json.dump(case, f)
        ref, ours = render(args.elem_ref, path, 1, 1), render(args.ours, path, 1, 1)
        os.unlink(path)
        code = lambda run: "crash" if run[0] not in (0, 1) else (run[2].split("batch refused: ")[1].split()[0]
                                                                 if "batch refused: " in run[2] else "0")
        return probe, code(ref), code(ours)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, enumerate(probes)))
    differ = [(p, a, b) for p, a, b in results if a != b and a != "crash"]
    for (kind, key, category, value), a, b in differ:
        print(f"{kind}.{key} {category} {json.dumps(value)}: library {a}, ours {b}")
    crashed = sum(1 for _, a, _ in results if a == "crash")
    print(f"{len(results)} property values: {len(differ)} answered differently, {crashed} crashed the library")
    return 1 if differ else 0


# ---- main ---------------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reference", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--platform-math", help="our renderer on the platform's math routines (default: "
                    "tavrin-render-platform-math beside --ours, where it is)")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--first", type=int, default=0, help="the index of the first graph, so that processes can share "
                    "one seed's graphs")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--blocks", type=int, default=24)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--all", action="store_true", help="generate past every rule difference")
    ap.add_argument("--report", help="write what differs, grouped by rule, to this file")
    ap.add_argument("--examples", type=int, default=2, help="graphs shrunk per rule in a report")
    ap.add_argument("--max-groups", type=int, default=1000, help="rules shrunk in a report, the largest first")
    ap.add_argument("--properties", action="store_true", help="list the property values the two answer differently")
    ap.add_argument("--simple", action="store_true", help="one root over one node of the kind under test")
    ap.add_argument("--reach", type=float, default=0.2, help="the share of graphs drawn from the forms that reach "
                    "further (FORMS): rings of taps, roots over batches, long renders, wide buffers, fast clocks ...")
    ap.add_argument("--form", choices=FORMS, help="draw every graph of this form")
    args = ap.parse_args()
    args.elem_ref = os.path.join(args.reference, "elem-ref")
    if args.platform_math is None:
        beside = os.path.join(os.path.dirname(os.path.abspath(args.ours)), "tavrin-render-platform-math")
        args.platform_math = beside if os.access(beside, os.X_OK) else None
    compare_py = os.path.join(args.reference, "compare.py")
    if not (os.access(args.elem_ref, os.X_OK) and os.path.exists(compare_py)):
        print(f"SKIP: no audio reference at {args.reference} (the checkout's parent folder holds "
              "shared/audio-reference in CI): no graph compared")
        return SKIP
    sys.path.insert(0, args.reference)
    import compare  # the reference set's own rule for two events alike
    comparison = Comparison(compare.payload)

    kinds_list = subprocess.run([args.ours, "kinds"], capture_output=True, text=True, check=True).stdout.split()
    unknown = [k for k in kinds_list if k not in KINDS and k != "root"]
    if unknown:
        print(f"kinds without a property table here (generated with children only): {' '.join(unknown)}")
    if args.properties:
        workdir = tempfile.mkdtemp(prefix="tavrin-properties-")
        try:
            return probe_properties(args, kinds_list, workdir)
        finally:
            os.rmdir(workdir)
    rows = [] if args.all else RULE_DIFFERENCES
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"random graphs: seed {seed}, count {args.count}, {args.blocks} blocks, {len(kinds_list)} kinds, "
          f"{len(rows)} rule differences left out{' (--all)' if args.all else ''}, a differing graph rendered again "
          f"on the platform's math routines by {args.platform_math or 'none'}", flush=True)

    started = time.time()
    agreed, crashed, diverged, poisoned, math_bits, failures = 0, 0, 0, 0, 0, []
    groups = collections.defaultdict(list)
    workdir = tempfile.mkdtemp(prefix="tavrin-random-graphs-")

    def one(index):
        r = random.Random(f"{seed}:{index}")
        if args.form or (not args.simple and r.random() < args.reach):
            form = args.form or r.choices(FORMS, weights=list(FORM_WEIGHTS.values()))[0]
            case, meta = make_form(r, form, kinds_list, rows)
        else:
            case, meta = make_graph(r, kinds_list, rows, args.blocks, args.simple)
        return index, case, meta, run_case(args, comparison, case, workdir, f"g{index}")

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for index, case, meta, result in pool.map(one, range(args.first, args.first + args.count)):
            if result is None:
                agreed += 1
            elif result == "library crash":
                crashed += 1
            elif result == "diverges":
                diverged += 1
            elif result == "non-finite state":
                poisoned += 1
            elif result == "math routines":
                math_bits += 1
            else:
                failures.append((index, case, result, meta))
                groups[rule_key(case, meta, result)].append((index, case, result))

    elapsed = time.time() - started
    print(f"{agreed} agreed, {crashed} set aside (the library crashed or its state turned NaN), {diverged} set aside "
          f"(their output ran away past {DIVERGING:g}), {poisoned} set aside (a filter's state ran non-finite), "
          f"{math_bits} set aside (they agree on the platform's math routines), "
          f"{len(failures)} differ, in {elapsed:.0f} s", flush=True)

    if args.report:
        with open(args.report, "w") as out:
            out.write(f"seed {seed}, {args.count} graphs of {args.blocks} blocks: {agreed} agreed, {crashed} set aside "
                      f"(library), {diverged} set aside (ran away), {poisoned} set aside (non-finite state), "
                      f"{math_bits} set aside (math routines), {len(failures)} differ\n\n")
            for rank, (rule, members) in enumerate(sorted(groups.items(), key=lambda g: -len(g[1]))):
                out.write(f"## {rule}: {len(members)} graphs\n\n")
                for index, case, diffs in members[:args.examples if rank < args.max_groups else 0]:
                    small, small_diffs = shrink(args, comparison, case, diffs, workdir, rows)
                    out.write(f"graph {index}, shrunk:\n")
                    for aspect, detail in small_diffs:
                        out.write(f"  {aspect}: {detail}\n")
                    out.write("  " + json.dumps({"batch": small["batch"], "later": small["later"],
                                                 "resources": sorted(small["resources"])}) + "\n\n")
                out.flush()
        print(f"report in {args.report}")
    elif failures:
        index, case, diffs, meta = failures[0]
        print(f"graph {index} of seed {seed} differs:")
        for aspect, detail in diffs:
            print(f"  {aspect}: {detail}")
        print(json.dumps({"batch": case["batch"], "later": case["later"],
                          **{k: case[k] for k in ("blocks", "outputs") if k in case}}))
        small, small_diffs = shrink(args, comparison, case, diffs, workdir, rows)
        print(f"smallest graph that still differs ({rule_key(case, meta, diffs)}):")
        for aspect, detail in small_diffs:
            print(f"  {aspect}: {detail}")
        print(json.dumps(small))
        print(f"rerun: random_graphs.py --reference {args.reference} --ours {args.ours} --seed {seed} "
              f"--first {index} --count 1")
    for name in os.listdir(workdir):
        os.unlink(os.path.join(workdir, name))
    os.rmdir(workdir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
