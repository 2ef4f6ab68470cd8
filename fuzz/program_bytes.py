"""Reads a fuzzer's bytes as the choices of a program.

Every read succeeds: once the bytes run out each choice takes its first
option, so any input decodes to a valid program and a mutation changes the
choices after it, not the validity of the whole.
"""

import math

import numpy as np

NAN, INF = math.nan, math.inf


class ProgramBytes:
    def __init__(self, data):
        self.data = data
        self.position = 0

    def exhausted(self):
        return self.position >= len(self.data)

    def byte(self):
        if self.exhausted():
            return 0
        self.position += 1
        return self.data[self.position - 1]

    def below(self, n):
        """An integer in [0, n); one byte, two when n needs them."""
        value = self.byte() if n <= 256 else self.byte() | self.byte() << 8
        return value % n

    def chance(self, numerator, denominator):
        return self.below(denominator) < numerator

    def pick(self, options):
        return options[self.below(len(options))]

    def uniform(self, low, high):
        return low + (high - low) * ((self.byte() | self.byte() << 8) / 65535)

    def number(self, usual, unusual=()):
        """Mostly one of the usual values or a float between the first two; now and then an unusual one."""
        kind = self.below(8)
        if kind < 5 or not unusual:
            return self.pick(usual)
        if kind < 7:
            return self.uniform(min(usual[:2]), max(usual[:2]))
        return self.pick(unusual)

    def seed(self):
        return int.from_bytes(bytes(self.byte() for _ in range(4)), "little")

    def rng(self):
        return np.random.default_rng(self.seed())
