import types

import numpy as np
import pytest
import skrf.network

from kelvara import SMatrix, Terminal, Rectangle, YMatrix, ZMatrix
from kelvara import extension as ext

FREQUENCIES = list(np.linspace(1e9, 1e10, 10))


def names_of(n):
    return [f"t{i}" for i in range(n)]


def terminal_matrix(matrix_type, dense, frequencies=FREQUENCIES, names=None):
    n = dense.shape[1]
    names = names or names_of(n)
    return matrix_type(frequencies, {(names[r], names[c]): dense[:, r, c] for r in range(n) for c in range(n)})


def s_matrix(dense, frequencies=FREQUENCIES, names=None):
    n = dense.shape[1]
    names = names or names_of(n)
    return SMatrix(frequencies, {(names[c] + "@0", names[r] + "@0"): dense[:, r, c]
                                 for r in range(n) for c in range(n)})


def dense_of_terminal(matrix, names):
    return np.array([[matrix[a, b] for b in names] for a in names]).transpose(2, 0, 1)


def dense_of_s(matrix, names):
    return np.array([[matrix[b + "@0", a + "@0"] for b in names] for a in names]).transpose(2, 0, 1)


def random_dense(rng, n, scale=1.0):
    return scale * (rng.standard_normal((10, n, n)) + 1j * rng.standard_normal((10, n, n)))


def assert_close(actual, expected, tolerance=1e-12):
    assert np.max(np.abs(actual - expected)) <= tolerance * np.max(np.abs(expected))


# ---- Against an independent implementation, real per-port reference impedances ----

@pytest.mark.parametrize("n", [2, 3, 4])
def test_conversions_match_the_reference_package(n):
    rng = np.random.default_rng(41 + n)
    names = names_of(n)
    z0 = rng.uniform(20, 120, n)
    impedances = dict(zip(names, z0))
    z = random_dense(rng, n, 40.0) + np.diag(z0 * 2)
    y = random_dense(rng, n, 0.01) + np.diag(2 / z0)
    s = random_dense(rng, n, 0.2)

    s_from_z = ext.z_to_s_matrix(terminal_matrix(ZMatrix, z), impedances)
    assert_close(dense_of_s(s_from_z, names), skrf.network.z2s(z, z0, s_def="power"))
    s_from_y = ext.y_to_s_matrix(terminal_matrix(YMatrix, y), impedances)
    assert_close(dense_of_s(s_from_y, names), skrf.network.y2s(y, z0, s_def="power"))
    z_from_s = ext.s_to_z_matrix(s_matrix(s), impedances)
    assert_close(dense_of_terminal(z_from_s, names), skrf.network.s2z(s, z0, s_def="power"))
    y_from_s = ext.s_to_y_matrix(s_matrix(s), impedances)
    assert_close(dense_of_terminal(y_from_s, names), skrf.network.s2y(s, z0, s_def="power"))


# ---- Complex reference impedances ----

def closed_forms(zr):
    q = np.diag(np.sqrt(zr.real))
    qi = np.linalg.inv(q)
    zd = np.diag(zr)
    eye = np.eye(len(zr))
    return {
        "z_to_s": lambda z: qi @ (z - zd) @ np.linalg.inv(z + zd) @ q,
        "y_to_s": lambda y: qi @ (eye - zd @ y) @ np.linalg.inv(eye + zd @ y) @ q,
        "s_to_y": lambda s: np.linalg.inv(zd) @ q @ (eye - s) @ np.linalg.inv(eye + s) @ qi,
        "s_to_z": lambda s: q @ (eye + s) @ np.linalg.inv(eye - s) @ qi @ zd,
    }


def test_complex_reference_impedances_follow_the_closed_forms_and_invert_each_other():
    rng = np.random.default_rng(7)
    n = 3
    names = names_of(n)
    zr = np.array([50 - 10j, 75 + 20j, 30 + 0j])
    impedances = dict(zip(names, zr))
    forms = closed_forms(zr)
    z = random_dense(rng, n, 30.0) + np.diag([100, 120, 90])
    y = random_dense(rng, n, 0.005) + np.diag([0.03, 0.02, 0.04])
    s = random_dense(rng, n, 0.2)
    z_matrix, y_matrix, s_in = terminal_matrix(ZMatrix, z), terminal_matrix(YMatrix, y), s_matrix(s)

    s_from_z = ext.z_to_s_matrix(z_matrix, impedances)
    s_from_y = ext.y_to_s_matrix(y_matrix, impedances)
    z_from_s = ext.s_to_z_matrix(s_in, impedances)
    y_from_s = ext.s_to_y_matrix(s_in, impedances)
    assert_close(dense_of_s(s_from_z, names), np.array([forms["z_to_s"](m) for m in z]))
    assert_close(dense_of_s(s_from_y, names), np.array([forms["y_to_s"](m) for m in y]))
    assert_close(dense_of_terminal(z_from_s, names), np.array([forms["s_to_z"](m) for m in s]))
    assert_close(dense_of_terminal(y_from_s, names), np.array([forms["s_to_y"](m) for m in s]))

    assert_close(dense_of_terminal(ext.s_to_z_matrix(s_from_z, impedances), names), z)
    assert_close(dense_of_terminal(ext.s_to_y_matrix(s_from_y, impedances), names), y)
    via_z = ext.z_to_s_matrix(ext.y_to_z_matrix(y_matrix), impedances)
    assert_close(dense_of_s(via_z, names), dense_of_s(s_from_y, names), 1e-10)
    assert_close(dense_of_terminal(y_matrix.to_z_matrix(), names), np.linalg.inv(y))
    assert_close(dense_of_terminal(z_matrix.to_y_matrix(), names), np.linalg.inv(z))


def test_textbook_two_ports():
    z0 = 50.0
    series = np.array([10 + 5j, 200 - 30j])
    y = np.array([[[1 / v, -1 / v], [-1 / v, 1 / v]] for v in series])
    s = ext.y_to_s_matrix(terminal_matrix(YMatrix, y, FREQUENCIES[:2], ["p1", "p2"]))
    np.testing.assert_allclose(s["p1@0", "p1@0"], series / (series + 2 * z0), rtol=1e-13)
    np.testing.assert_allclose(s["p1@0", "p2@0"], 2 * z0 / (series + 2 * z0), rtol=1e-13)
    shunt = np.array([0.01, 0.05 + 0.02j])
    z = np.array([[[1 / g, 1 / g], [1 / g, 1 / g]] for g in shunt])
    s = ext.z_to_s_matrix(terminal_matrix(ZMatrix, z, FREQUENCIES[:2], ["p1", "p2"]), 50)
    np.testing.assert_allclose(s["p1@0", "p1@0"], -shunt * z0 / (2 + shunt * z0), rtol=1e-13)
    np.testing.assert_allclose(s["p2@0", "p1@0"], 2 / (2 + shunt * z0), rtol=1e-13)


# ---- Results ----

@pytest.mark.parametrize("matrix_type, function, sign", [(ZMatrix, ext.z_to_s_matrix, -1), (YMatrix, ext.y_to_s_matrix, 1)])
def test_matrices_without_elements_give_plus_or_minus_identity(matrix_type, function, sign):
    s = function(matrix_type([1e9, 2e9], {}, {"b": None, "a": None}))
    assert s.ports == {"a": None, "b": None}
    assert sorted(s.elements) == [("a@0", "a@0"), ("a@0", "b@0"), ("b@0", "a@0"), ("b@0", "b@0")]
    assert repr(s).endswith("ports={'a': None, 'b': None})")
    for key, values in s.elements.items():
        np.testing.assert_array_equal(values, [sign if key[0] == key[1] else 0] * 2)


def test_results_without_frequencies():
    s = ext.y_to_s_matrix(YMatrix([], {}, {"a": None, "b": None}))
    assert len(s.elements) == 4 and all(len(v) == 0 for v in s.elements.values())
    y = ext.s_to_y_matrix(SMatrix([], {("a@0", "b@0"): []}))
    assert y.terminals == {"a": None, "b": None} and len(y.elements) == 4
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    z = ext.y_to_z_matrix(YMatrix([], {("a", "b"): []}, {"a": terminal}))
    assert z.elements == {} and z.terminals["a"] is terminal and z.terminals["b"] is None


def test_inversions_share_terminals_and_s_results_carry_names_only():
    terminal = Terminal((1, 0), Rectangle((0, 0), (1, 1)))
    y = YMatrix([1e9], {("a", "a"): [0.02], ("b", "b"): [0.01]}, {"a": terminal})
    z = y.to_z_matrix()
    assert type(z) is ZMatrix and z.terminals["a"] is terminal
    assert z == ext.y_to_z_matrix(y)
    back = z.to_y_matrix()
    assert back.terminals["a"] is terminal and len(back.elements) == 4
    np.testing.assert_allclose(back["b", "b"], [0.01])
    np.testing.assert_allclose(z["a", "a"], [50])
    np.testing.assert_array_equal(z["a", "b"], [0])
    s = ext.y_to_s_matrix(y)
    assert s.ports == {"a": None, "b": None}
    assert ext.s_to_z_matrix(s).terminals == {"a": None, "b": None}


def test_s_ports_become_terminals_by_the_core_naming_rule():
    s = SMatrix([1e9], {("P@x", "P@x"): [0.5], ("x@7@0", "x@7@0"): [0.2], ("@7", "@7"): [0.1], ("Q@0", "Q@0"): [0]})
    for impedances in (None, 50, {"": 50, "P@x": 50, "x@7": 50, "Q": 50}):
        z = ext.s_to_z_matrix(s, impedances)
        assert list(z.terminals) == ["", "P@x", "Q", "x@7"]
        np.testing.assert_allclose(z["P@x", "P@x"], [150])
    with pytest.raises(RuntimeError, match="^Missing impedance for terminal 'P@x'.$"):
        ext.s_to_z_matrix(s, {"": 50, "P": 50, "x@7": 50, "Q": 50})


def test_default_and_scalar_impedances():
    y = YMatrix([1e9], {("a", "a"): [0.01], ("a", "b"): [0.002j], ("b", "b"): [0.03]})
    default = ext.y_to_s_matrix(y)
    assert default == ext.y_to_s_matrix(y, None) == ext.y_to_s_matrix(y, 50) == ext.y_to_s_matrix(y_matrix=y)
    assert ext.y_to_s_matrix(y, 75) == ext.y_to_s_matrix(y, {"a": 75, "b": 75.0 + 0j, "other": 1})
    assert ext.y_to_s_matrix(y, 75) != default
    ext.y_to_s_matrix(y, 50 - 10j)  # a negative imaginary part is accepted


@pytest.mark.parametrize("function, source, message", [
    (ext.z_to_s_matrix, ZMatrix, "Singular matrix in z_to_s_matrix at frequency index 3: (Z + Zr) is not invertible. "
     "(Check for floating subcircuits.)"),
    (ext.y_to_s_matrix, YMatrix, "Singular matrix in y_to_s_matrix at frequency index 3: (I + Zr*Y) is not "
     "invertible. (Check for floating subcircuits.)"),
    (ext.s_to_y_matrix, SMatrix, "Singular matrix in s_to_y_matrix at frequency index 3: (I + S) is not invertible. "
     "(Check for floating subcircuits.)"),
    (ext.s_to_z_matrix, SMatrix, "Singular matrix in s_to_z_matrix at frequency index 3: (I - S) is not invertible. "
     "(Check for floating subcircuits.)"),
    (ext.y_to_z_matrix, YMatrix, "Y matrix is singular at frequency index 3. Cannot invert. "
     "(Check for floating nodes or missing ground reference.)"),
    (ext.z_to_y_matrix, ZMatrix, "Z matrix is singular at frequency index 3. Cannot invert. "
     "(Check for floating nodes or missing ground reference.)"),
])
def test_a_singular_frequency_is_named_and_nothing_returned(function, source, message):
    singular = {ext.z_to_s_matrix: -50, ext.y_to_s_matrix: -0.02, ext.s_to_y_matrix: -1, ext.s_to_z_matrix: 1,
                ext.y_to_z_matrix: 0, ext.z_to_y_matrix: 0}[function]
    values = np.full(10, 0.5 if source is SMatrix else 7.0, complex)
    values[3] = singular
    values[4] = np.nan  # a later frequency that is never reached
    matrix = SMatrix(FREQUENCIES, {("a@0", "a@0"): values}) if source is SMatrix else source(
        FREQUENCIES, {("a", "a"): values})
    with pytest.raises(RuntimeError) as caught:
        function(matrix)
    assert str(caught.value) == message


def test_inverting_a_floating_matrix_fails_at_index_0():
    with pytest.raises(RuntimeError, match=r"^Y matrix is singular at frequency index 0\. Cannot invert"):
        YMatrix([1e9, 2e9], {}, {"a": None}).to_z_matrix()


MULTI_MODE = {("A@0", "B@0"): [1], ("A@1", "B@0"): [1]}
Z_AB = ZMatrix([1e9], {("a", "b"): [1]})


@pytest.mark.parametrize("call, error, message", [
    (lambda: ext.y_to_z_matrix(Z_AB), TypeError, "'y_matrix' must be a YMatrix instance."),
    (lambda: ext.z_to_y_matrix(YMatrix([], {})), TypeError, "'z_matrix' must be a ZMatrix instance."),
    (lambda: ext.s_to_y_matrix(Z_AB), TypeError, "'s_matrix' must be an SMatrix instance."),
    (lambda: ext.s_to_z_matrix(None), TypeError, "'s_matrix' must be an SMatrix instance."),
    (lambda: ext.y_to_s_matrix(Z_AB), TypeError, "'y_matrix' must be a YMatrix instance."),
    (lambda: ext.z_to_s_matrix(Z_AB, {1: 50}), TypeError, "'impedances' dict keys must be strings (terminal names)."),
    (lambda: ext.z_to_s_matrix(Z_AB, {"a": "50"}), TypeError,
     "'impedances' dict values must be numbers (float or complex)."),
    (lambda: ext.z_to_s_matrix(Z_AB, "50"), TypeError,
     "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
    (lambda: ext.z_to_s_matrix(Z_AB, types.MappingProxyType({"a": 50, "b": 50})), TypeError,
     "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers."),
    (lambda: ext.z_to_s_matrix(ZMatrix.__new__(ZMatrix), {1: 50}), TypeError,
     "'impedances' dict keys must be strings (terminal names)."),
    (lambda: ext.z_to_s_matrix(ZMatrix.__new__(ZMatrix)), RuntimeError, "Z matrix is null."),
    (lambda: ext.y_to_s_matrix(YMatrix.__new__(YMatrix)), RuntimeError, "Y matrix is null."),
    (lambda: ext.s_to_y_matrix(SMatrix.__new__(SMatrix)), RuntimeError, "S matrix is null."),
    (lambda: ext.z_to_s_matrix(ZMatrix([1.0], {})), RuntimeError, "Z matrix has no terminals."),
    (lambda: ext.y_to_s_matrix(YMatrix([1.0], {})), RuntimeError, "Y matrix has no terminals."),
    (lambda: ext.y_to_z_matrix(YMatrix([1.0], {})), RuntimeError, "Y matrix has no terminals."),
    (lambda: ZMatrix([1.0], {}).to_y_matrix(), RuntimeError, "Z matrix has no terminals."),
    (lambda: ext.s_to_z_matrix(SMatrix([1.0], {}), {1: 5}), TypeError,
     "'impedances' dict keys must be strings (terminal names)."),
    (lambda: ext.s_to_z_matrix(SMatrix([1.0], {})), RuntimeError, "S matrix has no ports."),
    (lambda: ext.s_to_y_matrix(SMatrix([1.0], MULTI_MODE), {}), RuntimeError,
     "S matrix has multi-mode ports; cannot convert to Y matrix."),
    (lambda: ext.s_to_z_matrix(SMatrix([1.0], MULTI_MODE)), RuntimeError,
     "S matrix has multi-mode ports; cannot convert to Z matrix."),
    (lambda: ext.z_to_s_matrix(Z_AB, {"a": 50, "c": 50}), RuntimeError, "Missing impedance for terminal 'b'."),
    (lambda: ext.z_to_s_matrix(Z_AB, {"b": 50j}), RuntimeError, "Missing impedance for terminal 'a'."),
    (lambda: ext.z_to_s_matrix(Z_AB, 50j), RuntimeError,
     "Reference impedance for terminal 'a' must have a positive real part."),
    (lambda: ext.s_to_y_matrix(SMatrix([1.0], {("p@0", "q@0"): [0]}), {"p": 50, "q": -1}), RuntimeError,
     "Reference impedance for terminal 'q' must have a positive real part."),
    (lambda: ext.y_to_z_matrix(), TypeError, None),
    (lambda: ext.z_to_s_matrix(Z_AB, 50, 1), TypeError, None),
])
def test_conversion_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message


def test_failed_conversions_leave_the_input_untouched():
    matrix = ZMatrix([1e9], {("a", "a"): [-50]})
    before = repr(matrix)
    with pytest.raises(RuntimeError):
        ext.z_to_s_matrix(matrix)
    assert repr(matrix) == before


def test_mode_numbers_beyond_a_dense_matrix_are_refused(tmp_path):
    # A mode number this large in an element key (as a damaged file may hold) would ask for that
    # many port names; the conversion and the writer refuse it instead.
    matrix = SMatrix([1e9], {("P@9223372036854775806", "P@0"): [0.5]}, ports={"P": None})
    with pytest.raises(RuntimeError, match="more than 65536 modes"):
        ext.s_to_z_matrix(matrix)
    with pytest.raises(RuntimeError, match="more than 65536 modes"):
        matrix.write_snp(str(tmp_path / "huge.s1p"))
    assert not (tmp_path / "huge.s1p").exists()


def outcome_of(call):
    try:
        return call()
    except RuntimeError as error:
        return str(error)


def run_on_threads(calls, threads=4, repeats=3):
    """Every call of `calls` run `repeats` times on each of `threads` threads started together; the
    results (or exception texts) per thread."""
    import threading

    results = [[None] * len(calls) for _ in range(threads)]
    start = threading.Barrier(threads)

    def run(worker):
        start.wait()
        for _ in range(repeats):
            for i, call in enumerate(calls):
                results[worker][i] = outcome_of(call)

    workers = [threading.Thread(target=run, args=(worker,)) for worker in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return results


def test_concurrent_conversions_give_the_serial_results():
    # The conversions run without the interpreter lock: four threads converting the same matrices
    # at once get exactly what one caller gets, and a singular system still raises its message.
    rng = np.random.default_rng(11)
    y = terminal_matrix(YMatrix, random_dense(rng, 6, 0.01))
    z = terminal_matrix(ZMatrix, random_dense(rng, 6, 50.0))
    s = s_matrix(random_dense(rng, 6, 0.2))
    singular = YMatrix(FREQUENCIES, {("a", "a"): np.zeros(10)})
    impedances = {f"t{i}": complex(20 + 5 * i, i) for i in range(6)}
    calls = [
        lambda: ext.y_to_s_matrix(y, impedances),
        lambda: ext.z_to_s_matrix(z),
        lambda: ext.s_to_y_matrix(s, 30.0),
        lambda: ext.s_to_z_matrix(s, impedances),
        lambda: ext.y_to_z_matrix(y),
        lambda: z.to_y_matrix(),
        lambda: singular.to_z_matrix(),
    ]
    expected = [outcome_of(call) for call in calls]
    assert expected[-1] == ("Y matrix is singular at frequency index 0. Cannot invert. (Check for floating nodes or "
                            "missing ground reference.)")
    for results in run_on_threads(calls):
        assert results == expected


def test_conversions_read_a_snapshot_while_another_thread_reinitialises_the_matrix():
    # Another thread re-initialises the source matrices throughout: every conversion sees one whole
    # matrix, the one before or the one after, never a mix nor freed memory.
    import threading

    rng = np.random.default_rng(12)
    frequencies = list(np.linspace(1e9, 1e10, 40))
    names = names_of(16)

    def elements(scale, suffix=""):
        values = scale * (rng.standard_normal((40, 16, 16)) + 1j * rng.standard_normal((40, 16, 16)))
        return {(a + suffix, b + suffix): values[:, r, c] for r, a in enumerate(names) for c, b in enumerate(names)}

    y_versions = [elements(0.01) for _ in range(2)]
    s_versions = [elements(0.2, "@0") for _ in range(2)]
    y = YMatrix(frequencies, y_versions[0])
    s = SMatrix(frequencies, s_versions[0])

    def key(matrix):
        return {k: np.asarray(v).tobytes() for k, v in matrix.elements.items()}

    calls = [lambda: y.to_z_matrix(), lambda: ext.y_to_s_matrix(y), lambda: ext.s_to_z_matrix(s, 30.0)]
    expected = [[], [], []]
    for version in range(2):
        YMatrix.__init__(y, frequencies, y_versions[version])
        SMatrix.__init__(s, frequencies, s_versions[version])
        for i, call in enumerate(calls):
            expected[i].append(key(call()))

    done = threading.Event()

    def reinitialise():
        version = 0
        while not done.is_set():
            version ^= 1
            YMatrix.__init__(y, frequencies, y_versions[version])
            SMatrix.__init__(s, frequencies, s_versions[version])

    mixed = []

    def checked(i):
        if key(calls[i]()) not in expected[i]:
            mixed.append(i)

    mutator = threading.Thread(target=reinitialise)
    mutator.start()
    try:
        results = run_on_threads([lambda i=i: checked(i) for i in range(len(calls))], threads=3, repeats=20)
    finally:
        done.set()
        mutator.join()
    assert mixed == []
    assert results == [[None] * len(calls)] * 3
