"""Runs one random program on the module and on the reference model of the pipeline.

The program builds a classifier and its models, then takes several steps:
prediction calls over generated data (NaN, infinite, out-of-range and tied
predictions, flows interleaved or in blocks, kept from call to call or not
and forgotten when idle, true labels, the trace),
setting changes, trust and bonus changes, registry changes, and pickled or
deep-copied classifiers and models taking over. After each
step the outcomes must agree bit for bit: outputs, exceptions and their
messages, every model's trust, modified trust and conflict counters, the
diagnostic matrices and the recorded diagnostics. Any difference raises
`Mismatch`.
"""

import copy
import pickle
import re

import numpy as np

import qelt_cpp as q
from oracle import reference_pipeline as ref

from .program_bytes import INF, NAN, ProgramBytes

f32 = ref.f32
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
PROBABILITY_SENTINEL, LABEL_SENTINEL = -7.0, 9
MAX_STEPS = 32
# Reference samples cost time in the square of the models (the trace's
# weights, averaging fusion): calls are kept short when there are many.
WORK_PER_CALL = 60_000

SPECIAL_PREDICTIONS = [NAN, INF, -INF, 1.5, -0.5, 20.0, -3.0, 1e-30, 1e-45, 0.49999997, 0.5, -0.0, 1.0, 0.0, 3.4e38]
FLOW_IDS = [0, 1, 2, 3, -1, 7, INT64_MIN, INT64_MAX, 2**40]
THRESHOLDS = ([0.15, 0.05, 0.1, 0.0, 0.3], [-0.05, 1.0, 10.0, NAN, INF, -INF])
MAX_PENALTIES = ([0.5, 0.9, 0.25, 1.0], [2.0, 0.0, -0.5, NAN, INF])
SOFTNESS = ([1.0, 0.5, 2.0], [0.0, -1.0, 1e-30, NAN, INF])
RESTORE_SPEEDS = ([0.5, 0.25, 1.0, 2.0], [0.0, 1e-7, -0.5, NAN, INF])
BONUSES = ([0.0, 0.1, 0.05, 0.3], [0.5, 1.0, -0.2, 2.0, NAN, INF])
TRUST_BELIEFS = ([0.8, 0.5, 0.9, 0.6, 0.3], [1.0, 0.0, 0.9999, 1e-6])
UNCERTAINTIES = ([0.1, 0.05, 0.0, 0.2], [0.5, 1.0, 1e-7])
MCC_SCORES = ([0.8, 0.9, 0.5, 0.95], [1.0, 0.0, -0.1, 1.2])
MCC_WEIGHTS = [2, 0, 10, 100, 1]
MODES = [0, 1] * 7 + [2, -1]  # the last two are refused
# The least belief that a penalty leaves of a trust in range: 0.05 below 0, and the rounding.
LEAST_MODIFIED_BELIEF = f32(float.fromhex("-0x1.9999ap-5"))
FLAG_ODDS = [("multi_flow", 3), ("enable_debugging", 4), ("record_diagnostics", 4), ("compare_to_true_labels", 2),
             ("keep_flow_states", 2)]
IDLE_LIMITS = [0, 0, 1, 3, 20, 200]
VIEW_VALUES = ([0.8, 0.2, 0.0, 1.0, 0.5], [NAN, INF, -1.0, 2.0, -0.05])
NAMES = ["", "a\0b", "modèle", "m0", "m1"]


SAVE_OR_LOAD_REFUSAL = r"(?:(?:BSL_SM_cpp|QELT_cpp) state: |cannot save this state, which no load would take: (?:model \d+: )?)(\w+)"


class Mismatch(AssertionError):
    pass


def bits(values):
    """Bit patterns, -0 apart from 0. Every NaN counts as one: which NaN an
    operation passes on when several meet, and its sign, is the processor's
    and the compiler's choice (operands of + and * may be swapped)."""
    values = np.array(values, dtype=np.float32)
    values[np.isnan(values)] = np.nan
    return values.view(np.uint32).tolist()


def outcome(call):
    """(None, result) or (exception type, message): errors are outcomes to compare."""
    try:
        return None, call()
    except (ValueError, RuntimeError, IndexError, OverflowError) as error:
        return (type(error), str(error)), None


class Twins:
    """The module's classifier and models beside the reference model's, driven alike."""

    def __init__(self, program):
        self.p = program
        self.models = []  # (module model, reference model), every one created
        args = [
            program.number(*THRESHOLDS),
            program.number(*MAX_PENALTIES),
            program.number(*SOFTNESS),
            program.number(*RESTORE_SPEEDS),
            program.pick(MODES),
        ]
        default = program.chance(1, 8)
        self.classifier = q.QELT_cpp() if default else q.QELT_cpp(*args)
        if default:
            args = [0.15, 0.5, 1.0, 0.5, 0]
        self.twin = ref.Ensemble(
            [], threshold=f32(args[0]), max_penalty=f32(args[1]), b=f32(args[2]),
            restore_speed=f32(args[3]), mode=args[4],
        )  # fmt: skip
        # Models alike, now and then: many well-trusted ones make every product of
        # uncertainties underflow, two fully trusted ones leave no product of distrust.
        self.alike = None
        if program.chance(1, 3):
            b, u = program.pick([0.9999, 1.0, 0.8, 0.5, 0.99]), program.pick(UNCERTAINTIES[0][:3])
            self.alike = (b, 1.0 - b - u, u)
        for _ in range(self.model_count()):
            self.add(self.new_model())
        self.alike = None
        for name, odds in FLAG_ODDS:
            self.set_flag(name, self.p.below(odds) == 0)

    # --- building --------------------------------------------------------------------------

    def model_count(self):
        if self.p.chance(1, 10):
            return self.p.pick([13, 33, 64])
        return 1 + self.p.below(6)

    def new_model(self):
        model, twin = q.BSL_SM_cpp(), ref.Model((0.0, 0.0, 0.0), None)
        twin.modified = (ref.ZERO, ref.ZERO)  # a fresh record derives nothing
        model.name = twin.name = f"m{len(self.models)}" if self.p.chance(7, 8) else self.p.pick(NAMES)
        self.models.append((model, twin))
        if not self.p.chance(1, 16):
            self.set_trust(model, twin)
        if self.p.chance(1, 2):
            self.set_bonuses(model, twin)
        return model, twin

    def set_trust(self, model, twin):
        if self.alike:
            b, d, u = self.alike
            self.same(lambda: model.set_initial_trust_opinion(b, d, u), lambda: twin.set_initial_trust(b, d, u))
            return
        kind = self.p.below(4)
        if kind == 0:
            mcc, w = self.p.number(*MCC_SCORES), self.p.pick(MCC_WEIGHTS)
            self.same(lambda: model.trust_from_mcc(mcc, w), lambda: twin.trust_from_mcc(mcc, w))
            return
        b, u = self.p.number(*TRUST_BELIEFS), self.p.number(*UNCERTAINTIES)
        d = 1.0 - b - u if kind < 3 else self.p.number(*VIEW_VALUES)
        self.same(lambda: model.set_initial_trust_opinion(b, d, u), lambda: twin.set_initial_trust(b, d, u))

    def set_bonuses(self, model, twin):
        class_0, class_1 = self.p.number(*BONUSES), self.p.number(*BONUSES)
        model.set_bonuses(class_0, class_1)
        twin.nclass_bonus, twin.pclass_bonus = f32(class_0), f32(class_1)

    def add(self, pair):
        model, twin = pair
        self.same(lambda: self.classifier.add_model(model), lambda: self.twin.add_model(twin))

    # --- steps -----------------------------------------------------------------------------

    def step(self):
        kind = self.p.below(16)
        if kind < 7:
            self.predict()
        elif kind == 7:
            self.change_setting()
        elif kind == 8:
            self.set_trust(*self.p.pick(self.models))
        elif kind == 9:
            self.write_view(*self.p.pick(self.models))
        elif kind == 10:
            self.set_bonuses(*self.p.pick(self.models))
        elif kind == 11:
            self.change_registry()
        elif kind == 12:
            model, twin = self.p.pick(self.models)
            model.name = twin.name = self.p.pick([*NAMES, f"m{self.p.below(len(self.models))}"])
        elif kind == 13:
            self.replace_by_copies()
        else:
            self.toggle_flag()

    def replace_by_copies(self):
        """Goes on with a pickled or deep-copied classifier and models: their whole state must come along,
        unless it holds what a load refuses, which neither saves nor loads and leaves the originals in
        place."""
        models = [model for model, _ in self.models]
        refused = self.refused_fields()
        try:
            if self.p.chance(1, 2):
                protocol = self.p.pick([2, pickle.HIGHEST_PROTOCOL])
                copies = pickle.loads(pickle.dumps((self.classifier, models), protocol=protocol))
            else:
                copies = copy.deepcopy((self.classifier, models))
        except ValueError as error:
            # Refused as it is saved, or as the copy loads.
            named = re.match(SAVE_OR_LOAD_REFUSAL, str(error))
            if named is None or named[1] not in refused:
                raise Mismatch(f"copies refused with {error}, the reference refuses {refused}") from None
            return
        self.agree("fields a load refuses", [], refused)
        self.classifier, models = copies
        self.models = [(model, twin) for model, (_, twin) in zip(models, self.models)]

    def refused_fields(self):
        """What the reference holds outside the range that a load accepts: the operation mode, a
        trust that no setter accepts (a valid opinion, or none given), a modified trust that no
        penalty leaves of one."""
        refused = [] if self.twin.mode in (0, 1) else ["base_rate_choice"]
        for _, twin in self.models:
            if not (ref.is_valid(*twin.trust) or all(v == 0 for v in twin.trust)):
                refused.append("trust")
            (b, d), u = twin.modified, twin.modified_u
            if b < LEAST_MODIFIED_BELIEF or b > 2 or d < 0 or d > 2 or u < 0 or u > 1:
                refused.append("modified_trust")
        return refused

    def change_setting(self):
        name = self.p.pick(["conflict_threshold", "max_penalty", "b", "base_rate_choice", "flow_idle_limit"])
        if name == "flow_idle_limit":
            value = self.p.pick(IDLE_LIMITS)
            self.twin.flow_idle_limit = value
        elif name == "base_rate_choice":
            value = self.p.pick(MODES)
            self.twin.mode = value
        else:
            palette = {"conflict_threshold": THRESHOLDS, "max_penalty": MAX_PENALTIES, "b": SOFTNESS}[name]
            value = self.p.number(*palette)
            setattr(self.twin, {"conflict_threshold": "threshold"}.get(name, name), f32(value))
        setattr(self.classifier, name, value)

    def toggle_flag(self):
        self.set_flag(self.p.pick([name for name, _ in FLAG_ODDS]), self.p.chance(1, 2))

    def set_flag(self, name, value):
        setattr(self.classifier, name, value)
        setattr(self.twin, name, value)

    def write_view(self, model, twin):
        """Trust written field by field through a view: nothing is checked or derived."""
        field = self.p.below(3)
        value = self.p.number(*VIEW_VALUES)
        if self.p.chance(1, 2):
            setattr(model.trust, "bdu"[field], value)
            twin.trust = tuple(f32(value) if k == field else v for k, v in enumerate(twin.trust))
        else:
            field = min(field, 1)
            setattr(model.modified_trust, "bd"[field], value)
            twin.modified = tuple(f32(value) if k == field else v for k, v in enumerate(twin.modified))

    def change_registry(self):
        kind = self.p.below(8)
        if kind <= 2:
            self.add(self.new_model() if len(self.models) < 80 else self.p.pick(self.models))
        elif kind == 3:
            self.add(self.p.pick(self.models))  # often registered already
        elif kind in (4, 5):
            names = [*self.twin.names, *(t.name for _, t in self.models), "unknown"]
            name = self.p.pick(names)
            self.same(lambda: self.classifier.remove_model(name), lambda: self.twin.remove_model(name))
        elif kind == 6:
            self.classifier.clear_all_models()
            self.twin.clear_all_models()
            for _ in range(self.p.below(4)):  # and start again, mostly
                self.add(self.p.pick(self.models))
        else:
            # A name map of the models' current names, without touching the registration list.
            chosen = [self.p.pick(self.models) for _ in range(self.p.below(4))]
            self.classifier.slmodels_dict = {t.name: m for m, t in chosen}
            self.twin.names = {t.name: t for _, t in chosen}

    # --- prediction calls ------------------------------------------------------------------

    def predict(self):
        n_models = max(1, len(self.twin.models))
        limit = max(2, WORK_PER_CALL // (n_models * n_models))
        if self.p.chance(1, 12):
            n = min(limit, self.p.pick([100, 300, 700, 1300]))
        else:
            n = min(limit, self.p.pick([0, 1, 2, 3, 4, 5, 6, 8, 12, 20, 40]))
        rng = self.p.rng()
        if self.p.chance(7, 8):
            self.fill_caches(n, rng)
        if self.p.chance(1, 2) or self.classifier.id_list is None:
            self.set_array("id_list", self.flows(n, rng))
        if self.p.chance(1, 2) or self.classifier.true_labels is None:
            self.set_array("true_labels", rng.random(max(0, n + self.short_by())) < 0.5)
        if self.p.chance(1, 2):
            self.call("predict_proba", n, np.float32, PROBABILITY_SENTINEL, lambda p: p)
        else:
            self.call("predict", n, np.uint8, LABEL_SENTINEL, lambda p: 0 if abs(p) < 0.5 else 1)

    def short_by(self):
        return -1 if self.p.chance(1, 16) else 0

    def set_array(self, name, array):
        setattr(self.classifier, name, array)
        setattr(self.twin, name, array)

    def fill_caches(self, n, rng):
        """Fresh predictions for every model: one model's may fall short."""
        registered = [(m, t) for m, t in self.models if any(t is r for r in self.twin.models)]
        if not registered:
            return
        predictions = self.predictions(len(registered), n, rng)
        short = self.p.below(len(registered)) if self.p.chance(1, 16) and n > 0 else -1
        for k, (model, twin) in enumerate(registered):
            model.prediction_cache = twin.cache = predictions[k] if k != short else predictions[k][:-1].copy()

    def predictions(self, n_models, n, rng):
        kind = self.p.below(5)
        if kind <= 1:
            # Agreement around a drifting truth, broken now and then by one model.
            noise = self.p.pick([0.05, 0.01, 0.0, 0.2])
            outliers = self.p.pick([0.05, 0.0, 0.003, 0.3])
            truth = np.clip(0.5 + np.cumsum(rng.normal(0, 0.08, n)), 0, 1)
            values = np.clip(truth + rng.normal(0, noise, (n_models, n)), 0, 1)
            pattern = self.p.below(3)
            if pattern == 0:
                flip = rng.random(n) < outliers
                who = rng.integers(0, max(n_models, 1), n)
            elif pattern == 1:  # two models take turns: the conflict set changes every sample
                flip, who = np.ones(n, dtype=bool), np.arange(n) % min(2, max(n_models, 1))
            else:  # one model conflicts on every other sample
                flip, who = np.arange(n) % 2 == 0, np.zeros(n, dtype=np.int64)
            values[who[flip], flip] = 1 - values[who[flip], flip]
        elif kind == 2:
            values = rng.random((n_models, n))
        elif kind == 3:
            values = rng.integers(0, 9, (n_models, n)) / 8  # ties, and exact halves
        else:
            values = np.array([[self.p.pick(SPECIAL_PREDICTIONS[3:])] * n for _ in range(n_models)])
        values = values.reshape(n_models, n).astype(np.float32)
        for _ in range(self.p.below(4) if n and n_models else 0):
            values[self.p.below(n_models), self.p.below(n)] = self.p.pick(SPECIAL_PREDICTIONS)
        return list(values)

    def flows(self, n, rng):
        kind = self.p.below(7)
        ids = [self.p.pick(FLOW_IDS) for _ in range(2 + self.p.below(4))]
        if kind == 0:
            flows = np.full(n, ids[0])
        elif kind == 5:
            flows = rng.integers(-40, 40, n)  # many flows at once
        elif kind == 6:
            flows = rng.integers(0, 12, n)  # a dozen flows at random, each coming back often
        elif kind == 1:
            flows = np.resize(np.array(ids), n)  # interleaved
        elif kind == 2:
            flows = np.repeat(np.array(ids), -(-n // len(ids)))[:n]  # in blocks
        elif kind == 3:
            flows = rng.choice(np.array(ids), n)
        else:
            flows = np.resize(np.array([self.twin.previous_flow_id, *ids]), n)  # carries on from the last call
        return flows.astype(np.int64)[: n + self.short_by()]

    def call(self, method, n, dtype, sentinel, result_of):
        """Runs `method` on the module and the reference; `result_of` turns a probability into an output element.

        Now and then the output has another element type: the module may
        refuse it (TypeError, and nothing runs) or predict into a converted
        copy; either way the array itself stays as it was.
        """
        wrong_type = self.p.chance(1, 16)
        out = np.full(n, sentinel, dtype=np.float64 if wrong_type else dtype)
        expected = out.copy()
        try:
            got = outcome(lambda: getattr(self.classifier, method)(out))
        except TypeError:
            if not wrong_type:
                raise
            self.agree("refused output", bits(out), bits(expected))
            return
        written = [None] * n
        wanted = outcome(lambda: self.twin.predict_proba(n, written))
        self.agree(method, got[0], wanted[0])
        if not wrong_type:
            for i, probability in enumerate(written):
                if probability is not None:
                    expected[i] = result_of(probability)
        self.agree("outputs", bits(out), bits(expected))
        self.compare_state()

    # --- comparing -------------------------------------------------------------------------

    def same(self, module_call, reference_call):
        got, wanted = outcome(module_call), outcome(reference_call)
        self.agree("outcome", got[0], wanted[0])

    def agree(self, what, got, wanted):
        if got != wanted:
            raise Mismatch(f"{what}: module {got!r} != reference {wanted!r}")

    def compare_state(self):
        for model, twin in self.models:
            modified = [model.modified_trust.b, model.modified_trust.d, model.modified_trust.u]
            self.agree(f"modified trust of {twin.name!r}", bits(modified), bits([*twin.modified, twin.modified_u]))
            self.agree(f"trust of {twin.name!r}", bits([model.trust.b, model.trust.d, model.trust.u]), bits(twin.trust))
            counters = [model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict, model.nconflict_TN]
            self.agree(f"counters of {twin.name!r}", counters, [int(c) for c in twin.counters])
        for name, rows in self.twin.matrices.items():
            got = [bits(row) for row in getattr(self.classifier, f"slm_{name}")]
            self.agree(f"slm_{name}", got, [bits(row) for row in rows])
        recorded, wanted = self.classifier.diagnostics, self.twin.diagnostics
        self.agree("diagnostics recorded", recorded is None, wanted is None)
        for name, rows in (wanted or {}).items():
            self.agree(f"diagnostics[{name!r}]", [bits(row) for row in recorded[name]], [bits(row) for row in rows])


def run_program(data):
    """Decodes `data` into a program and runs it on both; raises Mismatch on any difference."""
    program = ProgramBytes(data)
    with np.errstate(all="ignore"):
        twins = Twins(program)
        for _ in range(MAX_STEPS):
            if program.exhausted():
                break
            twins.step()
        twins.compare_state()
