"""A plain-Python single-precision model of the fusion pipeline, step by step.

Slow and simple on purpose: the extension must match it bit for bit on any
workload, which guards the order of every rounding and every state change.
"""

from dataclasses import dataclass, field

import numpy as np

f32 = np.float32
ZERO, ONE, HALF = f32(0), f32(1), f32(0.5)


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


def average_fusion(opinions):
    """Fused (b, u) of discounted opinions given as (b, u); raises ValueError when invalid."""
    us = [u for _, u in opinions]
    total, belief = ZERO, ZERO
    for i, (b, _) in enumerate(opinions):
        weight = uncertainty_product(us, i)
        total = total + weight
        belief = belief + weight * b
    b = belief / total
    u = (uncertainty_product(us, -1) * f32(len(opinions))) / total
    d = abs((ONE - b) - u)
    if any(v < 0 or v > 1 for v in (b, d, u)) or abs(float(((ONE - b) - d) - u)) > 1e-6:
        raise ValueError("invalid fused opinion")
    return b, u


@dataclass
class Model:
    trust: tuple  # (b, d, u) as float32
    cache: np.ndarray
    pclass_bonus: np.float32 = ZERO
    nclass_bonus: np.float32 = ZERO
    modified: tuple = (ZERO, ZERO)
    count: np.float32 = ZERO
    penalty: np.float32 = ZERO
    bonus: np.float32 = ZERO
    counters: list = field(default_factory=lambda: [0, 0, 0, 0])  # pcum, pTP, ncum, nTN

    def __post_init__(self):
        self.trust = tuple(f32(v) for v in self.trust)
        self.modified = modify_trust(self.trust, ZERO)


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
                total = sum(1.0 / (1.0 - float(t)) for t in ts)
                weights = [f32((float(t) / (1.0 - float(t))) / total) for t in ts]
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

    def predict_proba(self, n_samples):
        out = []
        with np.errstate(all="ignore"):
            self.weights = self.prior_weights()
            self.conflicted = sum(m.count > 0 for m in self.models)
            self.flows = {}
            for m in self.models:
                m.counters = [0, 0, 0, 0]
            for i in range(n_samples):
                out.append(self.sample(i))
        return np.array(out, dtype=np.float32)

    # Multi-flow state.
    def save(self, flow):
        self.flows[flow] = (
            self.last_probability,
            self.conflicted,
            [(m.count, m.bonus, m.penalty) for m in self.models],
        )

    def restore(self, flow):
        if flow not in self.flows:
            self.last_probability = f32(0.49)
            self.conflicted = 0
            for m in self.models:
                m.penalty = m.bonus = m.count = ZERO
                m.modified = m.trust[:2]
            return
        self.last_probability, self.conflicted, saved = self.flows[flow]
        for m, (count, bonus, penalty) in zip(self.models, saved):
            m.count, m.bonus, m.penalty = count, bonus, penalty
            m.modified = modify_trust(m.trust, m.penalty)

    def sample(self, i):
        models = self.models
        if self.id_list is not None:
            flow = int(self.id_list[i])
            self.save(self.previous_flow_id)
            self.restore(flow)
        p = [m.cache[i] for m in models]
        if self.mode == 0:
            base_rate = self.last_probability
            reference = base_rate
        else:
            best, trusted = f32(-1), None
            for k, m in enumerate(models):
                if m.modified[0] > best:
                    best, trusted = m.modified[0], k
            base_rate = p[trusted]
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
                label = None if self.true_labels is None else bool(self.true_labels[i])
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
        if self.conflicted == 0:
            belief = ZERO
            for x, w in zip(p, self.weights):
                belief = belief + x * w
            uncertainty = self.weights[-1]
        else:
            discounted = []
            for m, x in zip(models, p):
                t = m.modified[0]
                b, d = t * x, (ONE - x) * t
                discounted.append((b, (ONE - b) - d))
            belief, uncertainty = average_fusion(discounted)
        self.last_probability = base_rate * uncertainty + belief
        if self.id_list is not None:
            self.previous_flow_id = int(self.id_list[i])
        return self.last_probability
