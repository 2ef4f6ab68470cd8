"""A plain-Python single-precision model of the fusion pipeline, step by step.

Slow and simple on purpose: the extension must match it bit for bit on any
workload, which guards the order of every rounding and every state change.
"""

from dataclasses import dataclass, field

import numpy as np

f32 = np.float32
ZERO, ONE, HALF = f32(0), f32(1), f32(0.5)
FRESH_PRIOR = f32(0.49)
INVALID_OPINION = "b, d, u, a must be in range [0;1] and b+d+u=1"


def is_valid(b, d, u, a=ZERO):
    """The opinion check: every field in [0, 1] and b + d + u = 1 within 1e-6; NaN passes."""
    if any(v < 0 or v > 1 for v in (b, d, u, a)):
        return False
    return not abs(float(((ONE - b) - d) - u)) > 1e-6


def modify_trust(trust, offset):
    """(belief, disbelief) of `trust` = (b, d, u) shifted by `offset`."""
    b, d, u = trust
    if offset > b:
        shift = b
    elif -d > offset:
        shift = -d
    else:
        shift = offset
    if u == 0:
        shift = f32(float(shift) + 0.05)
    return b - shift, d + shift


def uncertainty_product(uncertainties, skip):
    product = ONE
    for i, u in enumerate(uncertainties):
        if i != skip:
            product = product * u
    return product


def fuse_without_products(opinions):
    """(b, u) from the products cancelled out, in double precision; None when that cannot help.

    For when every product of uncertainties underflows: b = sum(b/u) / sum(1/u),
    u = N / sum(1/u). A single dogmatic opinion (u = 0) decides alone.
    """
    dogmatic = None
    inverse_sum = belief_sum = 0.0
    for b, u in opinions:
        if u == 0 and dogmatic is None:
            dogmatic = b
        elif not u > 0:
            return None
        else:
            inverse_sum += 1.0 / float(u)
            belief_sum += float(b) / float(u)
    if not opinions:
        return None
    if dogmatic is not None:
        return dogmatic, ZERO
    return f32(belief_sum / inverse_sum), f32(len(opinions) / inverse_sum)


def average_fusion(opinions):
    """Fused (b, u) of discounted opinions given as (b, u); raises ValueError when invalid."""
    us = [u for _, u in opinions]
    total, belief = ZERO, ZERO
    for i, (b, _) in enumerate(opinions):
        weight = uncertainty_product(us, i)
        total = total + weight
        belief = belief + weight * b
    rescued = fuse_without_products(opinions) if total == 0 else None
    if rescued is not None:
        b, u = rescued
    else:
        b = belief / total
        u = (uncertainty_product(us, -1) * f32(len(opinions))) / total
    d = abs((ONE - b) - u)
    if not is_valid(b, d, u):
        raise ValueError(INVALID_OPINION)
    return b, u


@dataclass
class Model:
    trust: tuple  # (b, d, u) as float32
    cache: np.ndarray
    pclass_bonus: np.float32 = ZERO
    nclass_bonus: np.float32 = ZERO
    modified: tuple = (ZERO, ZERO)
    modified_u: np.float32 = ZERO  # as constructed, or the trust's, copied when a new flow starts
    count: np.float32 = ZERO
    penalty: np.float32 = ZERO
    bonus: np.float32 = ZERO
    counters: list = field(default_factory=lambda: [0, 0, 0, 0])  # pcum, pTP, ncum, nTN
    name: str = ""
    base_rate: np.float32 = ZERO  # as its information opinion holds it

    def __post_init__(self):
        self.trust = tuple(f32(v) for v in self.trust)
        self.modified = modify_trust(self.trust, ZERO)

    def set_initial_trust(self, b, d, u):
        """Stores the trust, then checks it: a rejected trust stays, the modified trust does not follow."""
        self.trust = (f32(b), f32(d), f32(u))
        if not is_valid(*self.trust):
            raise ValueError(INVALID_OPINION)
        self.modified = modify_trust(self.trust, self.penalty)

    def trust_from_mcc(self, mcc, w=2):
        k = f32(100) / f32(w + 100)
        mcc = f32(mcc)
        self.set_initial_trust(k * mcc, (ONE - mcc) * k, ONE - k)

    def discounted(self, x):
        """(b, u) of the prediction x discounted by the modified trust."""
        t = self.modified[0]
        b, d = t * x, (ONE - x) * t
        return b, (ONE - b) - d


@dataclass
class Ensemble:
    models: list
    threshold: np.float32 = f32(0.15)
    max_penalty: np.float32 = f32(0.5)
    b: np.float32 = ONE
    restore_speed: np.float32 = HALF
    mode: int = 0
    true_labels: np.ndarray = None
    id_list: np.ndarray = None
    last_probability: np.float32 = ZERO
    previous_flow_id: int = -(2**63)
    compare_to_true_labels: bool = False
    multi_flow: bool = False
    enable_debugging: bool = False
    record_diagnostics: bool = False
    names: dict = None  # registered name -> model; by default the models' own names
    # Flow states kept from call to call, and forgotten once idle for flow_idle_limit samples
    # (0: never) of the sample clock, which counts every call's finished samples.
    keep_flow_states: bool = False
    flow_idle_limit: int = 0
    flow_clock: int = 0

    def __post_init__(self):
        self.flows = {}
        if self.names is None:
            self.names = {m.name: m for m in self.models}
        self.matrices = {"dist_to_avg": [], "uncertainty": [], "penalties": [], "weights": []}
        self.observed = None  # the rows a traced or recorded call fills
        self.diagnostics = None

    # Registry; every change forgets the flow states.
    def add_model(self, model):
        if model.name in self.names:
            raise RuntimeError(f"The model with name {model.name} already exists!")
        self.models.append(model)
        self.names[model.name] = model
        self.flows = {}

    def remove_model(self, name):
        if name not in self.names:
            raise IndexError(f'The model with name "{name}" doesn\'t exist!')
        del self.names[name]
        # The key may no longer be the name a model bears; then none leaves the list.
        for k, m in enumerate(self.models):
            if m.name == name:
                del self.models[k]
                break
        self.flows = {}

    def clear_all_models(self):
        self.models.clear()
        self.names.clear()
        self.flows = {}

    def check_inputs(self, n_samples):
        """What a call refuses before it changes anything, in the order it checks."""
        if self.mode not in (0, 1):
            raise RuntimeError(f'Unrecognized operation mode "{self.mode}"')
        if not self.models:
            raise RuntimeError("No model is registered!")
        needed = [(f'The prediction_cache of model "{m.name}"', m.cache) for m in self.models]
        if self.compare_to_true_labels:
            needed.append(("true_labels", self.true_labels))
        if self.multi_flow:
            needed.append(("id_list", self.id_list))
        for what, array in needed:
            if array is None:
                raise ValueError(f"{what} is not set")
            if len(array) < n_samples:
                raise ValueError(f"{what} holds {len(array)} elements, fewer than the {n_samples} samples to predict")

    def set_base_rate(self, x):
        for m in self.models:
            m.base_rate = x

    def most_trusted(self):
        best, trusted = f32(-1), None
        for k, m in enumerate(self.models):
            if m.modified[0] > best:
                best, trusted = m.modified[0], k
        return trusted

    def penalty_for(self, count):
        return (count * self.max_penalty) / (count + self.b)

    def prior_weights(self):
        ts = [m.trust[0] for m in self.models]
        n = len(ts)
        denominator = ZERO
        for i in range(n):
            q = ONE
            for j in range(n):
                if j != i:
                    q = q * (ONE - ts[j])
            denominator = denominator + q
        if denominator == 0:
            full = sum(t == 1 for t in ts)
            if full:
                weights = [f32(1.0 / full) if t == 1 else ZERO for t in ts]
            else:
                # Beliefs past 1 can cancel the total to 0: divide as IEEE does, not raise.
                total = np.float64(sum(1.0 / (1.0 - float(t)) for t in ts))
                weights = [f32(np.float64(float(t) / (1.0 - float(t))) / total) for t in ts]
        else:
            weights = []
            for i in range(n):
                w = ts[i]
                for j in range(n):
                    if j != i:
                        w = w * (ONE - ts[j])
                weights.append(w / denominator)
        s = ZERO
        for w in weights:
            s = s + w
        return weights + [ONE - s]

    def predict_proba(self, n_samples, out=None):
        """The probabilities; each is also written into `out` as its sample finishes,
        so that a call ended by an error leaves the finished ones there."""
        self.check_inputs(n_samples)
        probabilities = []
        with np.errstate(all="ignore"):
            for rows in self.matrices.values():
                rows.clear()
            self.conflicted = sum(m.count > 0 for m in self.models)
            self.weights = self.prior_weights()
            self.observed = None
            if self.enable_debugging or self.record_diagnostics:
                n = len(self.models)
                self.observed = {
                    "dist_to_avg": [[] for _ in range(n)],
                    "uncertainty": [[] for _ in range(n + 1)],
                    "penalties": [[] for _ in range(n)],
                    "weights": [[] for _ in range(n + 1 if self.mode == 0 else n)],
                }
                # The record keeps each model's own weight, then the base rate's.
                self.own_weights = [[] for _ in range(n + 1)]
            if self.enable_debugging:
                self.matrices = self.observed
            self.diagnostics = None
            if not self.keep_flow_states:
                self.flows = {}
            for m in self.models:
                m.counters = [0, 0, 0, 0]
            try:
                for i in range(n_samples):
                    probabilities.append(self.sample(i))
                    if out is not None:
                        out[i] = probabilities[-1]
            finally:
                self.flow_clock += len(probabilities)
                if self.keep_flow_states and self.flow_idle_limit > 0:
                    oldest = self.flow_clock - self.flow_idle_limit
                    self.flows = {flow: state for flow, state in self.flows.items() if state[3] >= oldest}
                if self.record_diagnostics:
                    # The record holds the samples completed, also after an error.
                    done = len(probabilities)
                    recorded = {**self.observed, "weights": self.own_weights}
                    self.diagnostics = {k: [row[:done] for row in rows] for k, rows in recorded.items()}
        return np.array(probabilities, dtype=np.float32)

    # Multi-flow state.
    def save(self, flow, i):
        # Filed at the sample after the flow's latest.
        self.flows[flow] = (
            self.last_probability,
            self.conflicted,
            [(m.count, m.bonus, m.penalty) for m in self.models],
            self.flow_clock + i - 1,
        )

    def restore(self, flow):
        if flow not in self.flows:
            self.last_probability = FRESH_PRIOR
            self.set_base_rate(FRESH_PRIOR)
            self.conflicted = 0
            for m in self.models:
                m.penalty = m.bonus = m.count = ZERO
                m.modified = m.trust[:2]
                m.modified_u = m.trust[2]
            return
        self.last_probability, self.conflicted, saved, _ = self.flows[flow]
        for m, (count, bonus, penalty) in zip(self.models, saved):
            m.count, m.bonus, m.penalty = count, bonus, penalty
            m.modified = modify_trust(m.trust, m.penalty)

    def sample(self, i):
        models = self.models
        if self.multi_flow:
            flow = int(self.id_list[i])
            self.save(self.previous_flow_id, i)
            self.restore(flow)
        p = [m.cache[i] for m in models]
        if self.mode == 0:
            self.set_base_rate(self.last_probability)
            reference = self.last_probability
        else:
            # With no model more trusted than -1 (all NaN), the base rates stay.
            trusted = self.most_trusted()
            if trusted is not None:
                self.set_base_rate(p[trusted])
            total = ZERO
            for x in p:
                total = total + x
            reference = total / f32(len(models))
        conflicts = [abs(x - reference) for x in p]
        total = ZERO
        for c in conflicts:
            total = total + c
        average = total / f32(len(models))
        for m, x, c in zip(models, p, conflicts):
            if c - average > self.threshold:
                if m.count == 0:
                    self.conflicted += 1
                m.count = m.count + ONE
                penalty = self.penalty_for(m.count)
                label = bool(self.true_labels[i]) if self.compare_to_true_labels else None
                if x >= HALF:
                    m.counters[0] += 1
                    m.counters[1] += label is True
                    bonus = m.pclass_bonus
                else:
                    m.counters[2] += 1
                    m.counters[3] += label is False
                    bonus = m.nclass_bonus
                m.penalty, m.bonus = penalty - bonus, bonus
            elif m.count != 0:
                if self.restore_speed > m.count:
                    m.count = m.count - m.count
                else:
                    m.count = m.count - self.restore_speed
                if m.count == 0:
                    m.bonus = m.penalty = ZERO
                    self.conflicted -= 1
                else:
                    m.penalty = self.penalty_for(m.count) - m.bonus
            else:
                continue
            m.modified = modify_trust(m.trust, m.penalty)
        if self.observed is not None:
            for k, (m, c) in enumerate(zip(models, conflicts)):
                self.observed["dist_to_avg"][k].append(c - average)
                self.observed["penalties"][k].append(m.penalty)
                self.observed["uncertainty"][k].append(m.discounted(p[k])[1])
        if self.conflicted == 0:
            belief = ZERO
            for x, w in zip(p, self.weights):
                belief = belief + x * w
            uncertainty = self.weights[-1]
        else:
            discounted = [m.discounted(x) for m, x in zip(models, p)]
            belief, uncertainty = average_fusion(discounted)
        self.last_probability = models[0].base_rate * uncertainty + belief
        if self.observed is not None:
            self.record_weights(p, uncertainty)
        if self.multi_flow:
            self.previous_flow_id = int(self.id_list[i])
        return self.last_probability

    def record_weights(self, p, final_uncertainty):
        """Each input's effective weight in the fused result: its own and the base rate's as the
        record keeps them, and as the trace reports them (in "trust" mode the base rate's added to
        the weight of the model most trusted after the update)."""
        us = [m.discounted(x)[1] for m, x in zip(self.models, p)]
        trusted = self.most_trusted() if self.mode == 1 else None
        total = ZERO
        for j in range(len(us)):
            total = total + uncertainty_product(us, j)
        rows = self.observed["weights"]
        for j, m in enumerate(self.models):
            weight = (uncertainty_product(us, j) * m.modified[0]) / total
            self.own_weights[j].append(weight)
            if j == trusted:
                weight = weight + final_uncertainty
            rows[j].append(weight)
        self.own_weights[-1].append(final_uncertainty)
        if self.mode == 0:
            rows[-1].append(final_uncertainty)
        self.observed["uncertainty"][-1].append(final_uncertainty)
