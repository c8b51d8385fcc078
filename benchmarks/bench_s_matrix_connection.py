"""Joining circuit S matrices: _connect_s_matrices against scikit-rf's connect applied pairwise.

A chain of N random 2-ports (N = 100 and 1000) over 1000 frequencies is joined into one 2-port.
Each row prints the best time of ours and of the peer and the ratio ours / peer (lower is better);
the results must agree. Then four such chains are joined by four threads at once and one after
another: the wall-time ratio (threads / serial) comes near 1/4 on four free cores when the
interpreter lock is released during the work.

Run: PYTHONPATH=python python3 benchmarks/bench_s_matrix_connection.py
"""

import threading

import numpy as np

from kelvara import extension as ext
from peers import SkrfFrequency, SkrfNetwork, skrf_connect
from timing import best_of

FREQUENCIES = 1000


def random_chain(rng, count):
    s = 0.2 * (rng.normal(size=(count, FREQUENCIES, 2, 2)) + 1j * rng.normal(size=(count, FREQUENCIES, 2, 2)))
    s[:, :, 1, 0] += 0.8
    s[:, :, 0, 1] += 0.8
    return s


def s_dict_of(chain):
    s_dict = {}
    for i, s in enumerate(chain):
        for a, input_name in enumerate(("in@0", "out@0")):
            for b, output_name in enumerate(("in@0", "out@0")):
                s_dict[(i, input_name), (i, output_name)] = s[:, b, a]
    connections = [((i, "out", 1), (i + 1, "in", 1)) for i in range(len(chain) - 1)]
    return s_dict, connections


def ours(chain):
    s_dict, connections = s_dict_of(chain)
    result = ext._connect_s_matrices(s_dict, connections, len(chain))
    last = len(chain) - 1
    return result[(0, "in@0"), (last, "out@0")]


def peer(chain):
    frequency = SkrfFrequency(1, FREQUENCIES, FREQUENCIES, unit="GHz")
    networks = [SkrfNetwork(frequency=frequency, s=s, z0=50) for s in chain]
    total = networks[0]
    for network in networks[1:]:
        total = skrf_connect(total, 1, network, 0)
    return total.s[:, 1, 0]


def main():
    rng = np.random.default_rng(1)
    print(f"{'N':>6} {'ours (s)':>10} {'scikit-rf (s)':>14} {'ratio':>8}")
    for count in (100, 1000):
        chain = random_chain(rng, count)
        if SkrfNetwork is not None:
            assert np.allclose(ours(chain), peer(chain), rtol=1e-6, atol=1e-12)
            mine, theirs = best_of(lambda: ours(chain)), best_of(lambda: peer(chain), repeat=1)
            print(f"{count:>6} {mine:>10.4f} {theirs:>14.4f} {mine / theirs:>8.3f}")
        else:
            print(f"{count:>6} {best_of(lambda: ours(chain)):>10.4f} {'(not installed)':>14}")

    # Four chains at once: the eliminations run without the interpreter lock.
    prepared = [s_dict_of(random_chain(rng, 1000)) for _ in range(4)]

    def join(item):
        ext._connect_s_matrices(item[0], item[1], 1000)

    def serial():
        for item in prepared:
            join(item)

    def threaded():
        threads = [threading.Thread(target=join, args=(item,)) for item in prepared]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    one_after_another, at_once = best_of(serial), best_of(threaded)
    print(f"4 chains of 1000: serial {one_after_another:.4f} s, 4 threads {at_once:.4f} s, "
          f"ratio {at_once / one_after_another:.3f} (1/4 is the ideal)")


if __name__ == "__main__":
    main()
