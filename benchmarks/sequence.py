"""The generator of the benchmarks' random inputs, shared with the native programs (sequence.h)."""


class Sequence:
    """A 64-bit linear congruential sequence: the same draws as the native programs."""

    def __init__(self, seed):
        self.state = seed

    def next(self, bound):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 33) % bound
