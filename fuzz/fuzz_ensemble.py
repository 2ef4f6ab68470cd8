#!/usr/bin/env python3
"""Random sequences of operations on classifiers, models and opinions.

Each input is read as a program: build classifiers and models, configure them,
register and remove, assign arrays of random shapes, element types, layouts
and lengths (and tensors claiming another device), predict with random flags
and modes, multi-flow, kept flow states and the debug trace, pickle and copy,
drop objects and read everything back, and load checkpoints whole, damaged, cut
short or crafted (damaged and sealed again with a checksum that fits). Run it on the fuzzing build (tools/fuzz.sh): a crash, a sanitizer
report, a hang or an unexpected exception is a finding. The exceptions that
the module documents, with its own messages, are expected, and so is any
TypeError for an output array of another type or layout.

Usage, from the root of the repository:
    python -m fuzz.fuzz_ensemble [libFuzzer options] [corpus dirs]
"""

import copy
import gc
import math
import pickle
import re
import sys
import warnings

import atheris
import numpy as np

import qelt_cpp as q

from fuzz.c_stdout import CStdoutSilenced, abort_with_traceback
from oracle.dlpack_tensors import KDL_CUDA, KDL_ROCM, Producer, Tensor
from oracle.sealing import payload_of, resealed

# Every message the module raises with, by exception type. Anything else is a finding.
EXPECTED = {
    TypeError: re.compile(
        r"^(\w*\(\): incompatible function arguments|the array's data must be in host memory$"
        r"|predict(_proba)?\(\): \w+ must be a writable, one-dimensional, C-contiguous \w+ NumPy array)"
    ),
    ValueError: re.compile(
        r"^(b, d, u, a must be in range \[0;1\] and b\+d\+u=1"
        r"|flow_idle_limit must not be negative"
        r"|QELT_cpp checkpoint: .+"
        r"|cannot save this state, which no load would take: .+"
        r"|(The prediction_cache of model \".*\"|true_labels|id_list)"
        r" (is not set|holds \d+ elements, fewer than the \d+ samples to predict))$",
        re.DOTALL,
    ),
    RuntimeError: re.compile(
        r"^(Unrecognized operation mode \"-?\d+\"|No model is registered!|The model with name .* already exists!)$",
        re.DOTALL,
    ),
    IndexError: re.compile(r"^The model with name \".*\" doesn't exist!$", re.DOTALL),
    OverflowError: re.compile(r"^Maximum number of models reached!$"),
}

NAMES = ["a", "b", "c", "", "a\0b", "modèle", "b "]
SPECIAL = [0.0, 1.0, 0.5, -0.0, -1.0, 2.0, 1e-8, 1e30, math.nan, math.inf, -math.inf]
FLOAT_TYPES = [np.float32, np.float64, np.float16, np.int32, np.bool_, np.complex64, object]
MAX_LENGTH = 12


class OwningModel(q.BSL_SM_cpp):
    """A model that refers back to its classifier: a cycle for the collector."""


class Program:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.classifiers = []
        self.models = []
        self.keep = []  # tensors and views that must outlive what refers to them

    # --- values -------------------------------------------------------------------------------

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def number(self):
        if self.fdp.ConsumeBool():
            return self.pick(SPECIAL)
        return self.fdp.ConsumeFloatInRange(-0.5, 1.5)

    def integer(self):
        return self.pick([0, 1, 2, -1, 100, 2**31 - 1, -(2**31), 2**31, 1.0, "1", None])

    def values(self, length):
        return [self.number() for _ in range(length)]

    def array(self, kind):
        """An array-like for a slot whose element type is `kind`; mostly of that kind."""
        length = self.fdp.ConsumeIntInRange(0, MAX_LENGTH)
        shape = self.fdp.ConsumeIntInRange(0, 9)
        if shape == 0:
            return self.pick([None, [0.5] * length, "abc", b"\0" * length, 3])
        if shape == 1:
            device = self.pick([KDL_CUDA, KDL_ROCM])
            tensor = Tensor(self.pick(["float32", "uint8", "int64", "bool"]), length, device)
            self.keep.append(tensor)
            return tensor.capsule if self.fdp.ConsumeBool() else Producer(tensor, device)
        dtype = kind if self.fdp.ConsumeProbability() < 0.7 else self.pick(FLOAT_TYPES)
        with np.errstate(all="ignore"):
            if dtype is np.int64 or dtype is np.int32:
                base = np.array([self.fdp.ConsumeIntInRange(-5, 5) for _ in range(length)], dtype=dtype)
            elif dtype is np.bool_ or dtype is np.uint8:
                base = np.array([self.fdp.ConsumeIntInRange(0, 2) for _ in range(length)]).astype(dtype)
            else:
                base = np.array(self.values(length), dtype=dtype)
        layout = self.fdp.ConsumeIntInRange(0, 5)
        if layout == 1:
            wide = np.zeros(2 * length, dtype=base.dtype)
            wide[::2] = base
            base = wide[::2]
        elif layout == 2:
            base = base[::-1]
        elif layout == 3:
            base = base.reshape(1, -1)
        elif layout == 4:
            base = base.copy()
            base.flags.writeable = False
        elif layout == 5 and length:
            base = base[0]  # a NumPy scalar
        return base

    # --- objects ------------------------------------------------------------------------------

    def classifier(self):
        if not self.classifiers or self.fdp.ConsumeProbability() < 0.05:
            if self.fdp.ConsumeBool():
                self.classifiers.append(q.QELT_cpp())
            else:
                args = [self.number() for _ in range(4)] + [self.pick([0, 1, 2, -1])]
                self.classifiers.append(q.QELT_cpp(*args))
        return self.pick(self.classifiers)

    def model(self):
        if not self.models or self.fdp.ConsumeProbability() < 0.1:
            model = q.BSL_SM_cpp()
            model.name = self.pick(NAMES)
            model.set_bonuses(self.number(), self.number())
            try:
                model.trust_from_mcc(self.fdp.ConsumeFloatInRange(-0.1, 1.1), self.pick([0, 2, 10, -1]))
            except ValueError:
                pass
            model.prediction_cache = np.array(self.values(self.fdp.ConsumeIntInRange(0, MAX_LENGTH)), np.float32)
            self.models.append(model)
        return self.pick(self.models)

    def opinion(self):
        opinion = q.Opinion()
        opinion.b, opinion.d, opinion.u, opinion.a = self.values(4)
        return opinion

    # --- operations ---------------------------------------------------------------------------

    def step(self):
        c = self.classifier
        m = self.model
        operation = self.fdp.ConsumeIntInRange(0, 28)
        if operation == 0:
            c().add_model(m())
        elif operation == 1:
            c().remove_model(self.pick(NAMES))
        elif operation == 2:
            c().clear_all_models()
        elif operation == 3:
            m().prediction_cache = self.array(np.float32)
        elif operation == 4:
            c().id_list = self.array(np.int64)
        elif operation == 5:
            c().true_labels = self.array(np.bool_)
        elif operation == 6:
            self.predict_into(c().predict_proba, self.array(np.float32), np.float32)
        elif operation == 7:
            out = self.array(np.uint8)
            if self.predict_into(c().predict, out, np.uint8):
                assert set(out.tolist()) <= {0, 1}, out
        elif operation == 8:
            classifier = c()
            flag = self.pick(["multi_flow", "compare_to_true_labels", "enable_debugging", "keep_flow_states",
                              "record_diagnostics"])
            setattr(classifier, flag, self.pick([True, False, True, 1]))
        elif operation == 9:
            classifier = c()
            setting = self.pick(["conflict_threshold", "max_penalty", "b"])
            setattr(classifier, setting, self.number())
        elif operation == 10:
            c().base_rate_choice = self.integer()
        elif operation == 11:
            models = [m() for _ in range(self.fdp.ConsumeIntInRange(0, 3))]
            mapping = {self.pick(NAMES): model for model in models}
            if self.fdp.ConsumeProbability() < 0.2:
                mapping[self.pick([1, b"x", None])] = self.pick([models[0] if models else None, "x"])
            c().slmodels_dict = mapping
        elif operation == 12:
            m().name = self.pick(NAMES)
        elif operation == 13:
            model = m()
            choice = self.fdp.ConsumeIntInRange(0, 4)
            if choice == 0:
                model.trust_from_mcc(self.number(), self.integer())
            elif choice == 1:
                model.set_initial_trust_opinion(*self.values(3))
            elif choice == 2:
                model.trust = self.opinion()
            elif choice == 3:
                view = self.pick([model.trust, model.modified_trust])
                setattr(view, self.pick(["b", "d", "u", "a"]), self.number())
                self.keep.append(view)
            else:
                model.set_bonuses(self.number(), self.number())
        elif operation == 14:
            setattr(c(), self.pick(["slm_weights", "slm_penalties"]), [self.values(2), self.values(1)])
        elif operation == 15:
            classifier = c()
            str(classifier)
        elif operation == 16:
            self.read_back()
        elif operation == 17 and self.classifiers:
            del self.classifiers[self.fdp.ConsumeIntInRange(0, len(self.classifiers) - 1)]
        elif operation == 18 and self.models:
            del self.models[self.fdp.ConsumeIntInRange(0, len(self.models) - 1)]
        elif operation == 19:
            gc.collect()
        elif operation == 20:
            opinions = [self.opinion() for _ in range(self.fdp.ConsumeIntInRange(0, 4))]
            self.pick([
                lambda: q.average_fusion(opinions),
                lambda: q.uncertainty_product(opinions, self.integer()),
                lambda: q.modify_trust(self.opinion(), self.number(), self.opinion()),
                lambda: self.opinion().validate_opinions(),
                lambda: self.opinion().calculate_conflict(self.opinion()),
            ])()
        elif operation == 21:
            # Several models of matching length and a long enough batch: runs that go deep.
            classifier = c()
            length = self.fdp.ConsumeIntInRange(1, MAX_LENGTH)
            for model in self.models:
                model.prediction_cache = np.array(self.values(length), dtype=np.float32)
            classifier.id_list = np.array([self.fdp.ConsumeIntInRange(-2, 2) for _ in range(length)], np.int64)
            classifier.true_labels = np.array([self.fdp.ConsumeBool() for _ in range(length)])
            if self.fdp.ConsumeProbability() < 0.3:
                # Flows kept from call to call, the idle ones forgotten at the end of each.
                classifier.keep_flow_states = True
                classifier.flow_idle_limit = self.fdp.ConsumeIntInRange(0, 2 * MAX_LENGTH)
            classifier.predict_proba(np.empty(length, dtype=np.float32))
        elif operation == 22:
            model = m()
            if model not in c().slmodels_dict.values():
                c().add_model(model)
        elif operation == 23:
            sub = OwningModel()
            sub.name = self.pick(NAMES)
            sub.owner = c()
            sub.owner.add_model(sub)
        elif operation == 24:
            self.keep.clear()
        elif operation == 25:
            c().flow_idle_limit = self.integer()
        elif operation == 26:
            classifier = c()
            classifier.clear_flow_states()
            assert classifier.flow_state_count == 0
        elif operation == 27:
            # Copies and checkpoints carry on beside their originals.
            duplicate = self.pick([copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))])
            if self.fdp.ConsumeBool():
                self.classifiers.append(duplicate(c()))
            else:
                self.models.append(duplicate(m()))
        elif operation == 28:
            self.load_checkpoint(c().to_bytes())

    def load_checkpoint(self, whole):
        """Loads `whole`, or it damaged: any change that the checksum covers is refused; a crafted
        one is refused or loads into a classifier that later steps use."""
        data, crafted = whole, False
        damage = self.fdp.ConsumeIntInRange(0, 3)
        if damage == 1:
            at = self.fdp.ConsumeIntInRange(0, 8 * len(whole) - 1)
            data = whole[: at // 8] + bytes([whole[at // 8] ^ (1 << at % 8)]) + whole[at // 8 + 1 :]
        elif damage == 2:
            data = whole[: self.fdp.ConsumeIntInRange(0, len(whole) - 1)]
        elif damage == 3:
            payload = payload_of(whole)
            at = self.fdp.ConsumeIntInRange(0, len(payload))
            written = self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 16))
            cut = self.fdp.ConsumeIntInRange(0, len(written) + 1)
            data = resealed(whole, payload[:at] + written + payload[at + cut :])
            crafted = True
        if data == whole or crafted:
            loaded = q.QELT_cpp.from_bytes(data)  # refused by the check it breaks, if crafted
            assert crafted or loaded.to_bytes() == whole
            self.classifiers.append(loaded)
            return
        try:
            q.QELT_cpp.from_bytes(data)
        except ValueError as error:
            assert str(error).startswith("QELT_cpp checkpoint: "), error
        else:
            raise AssertionError("a damaged checkpoint loaded")

    @staticmethod
    def predict_into(method, out, dtype):
        """Predicts into `out`; True when it is an output of the declared form.

        Any other may be converted or refused with a TypeError of any wording.
        """
        exact = (
            isinstance(out, np.ndarray) and out.dtype == dtype and out.ndim == 1
            and out.flags.c_contiguous and out.flags.writeable
        )  # fmt: skip
        try:
            method(out)
        except TypeError:
            if exact:
                raise
        return exact

    def read_back(self):
        for classifier in self.classifiers:
            for name in ("slm_dist_to_avg", "slm_uncertainty", "slm_penalties", "slm_weights", "slmodels_dict"):
                getattr(classifier, name)
            classifier.id_list, classifier.true_labels, classifier.base_rate_choice
            classifier.diagnostics, classifier.flow_state_count, repr(classifier)
        for model in self.models:
            cache = model.prediction_cache
            if cache is not None and hasattr(cache, "sum"):
                cache.sum()
            model.trust.projected_probability(), str(model.modified_trust), model.name
            model.pcumulative_conflict + model.pconflict_TP + model.ncumulative_conflict + model.nconflict_TN


SILENCED = None


def TestOneInput(data):
    try:
        run_program(data)
    except BaseException:
        abort_with_traceback()


def run_program(data):
    program = Program(data)
    with SILENCED:
        for _ in range(64):
            if program.fdp.remaining_bytes() == 0:
                break
            try:
                program.step()
            except tuple(EXPECTED) as error:
                pattern = EXPECTED[type(error)]
                if not pattern.search(str(error)):
                    raise AssertionError(f"unexpected message of {type(error).__name__}: {error!r}") from error


if __name__ == "__main__":
    warnings.simplefilter("ignore")  # NumPy's notes on NaN casts, many times over
    SILENCED = CStdoutSilenced()
    atheris.Setup(sys.argv, atheris.instrument_func(TestOneInput))
    atheris.Fuzz()
