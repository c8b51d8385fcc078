import json
import os
import stat
import subprocess
import sys
import warnings

import numpy as np
import pytest

import kelvara
from kelvara import extension as ext


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def load(path):
    """(S array, frequencies, warning texts) of the module reader."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s, f = ext.load_snp(path)
    return s, f, [str(w.message) for w in caught]


KEYWORD_2PORT = "[Version] 2.0\n# MHz S RI\n[Number of Ports] 2\n{order}[Network Data]\n1 1 0 2 0 3 0 4 0\n[End]\n"

# (file text, N, frequencies, S blocks (row = outgoing port) or None, warnings); "F" in texts is
# the file's path.
READ_CASES = [
    ("# MHz S RI R 50\n100 0.1 0 0.2 0 0.3 0 0.4 0\n", 2, [1e8], [[[0.1, 0.3], [0.2, 0.4]]], []),
    ("1 1 90\n", 1, [1e9], [[[1j]]], []),
    ("# GHz S DB\n1 -20 0\n", 1, [1e9], [[[0.1]]], []),
    (KEYWORD_2PORT.format(order="[Two-Port Data Order] 12_21\n"), 2, [1e6], [[[1, 2], [3, 4]]], []),
    (KEYWORD_2PORT.format(order="[Two-Port Data Order] 21_12\n"), 2, [1e6], [[[1, 3], [2, 4]]], []),
    (KEYWORD_2PORT.format(order=""), 2, [1e6], [[[1, 3], [2, 4]]], []),
    # four ports in version 1: a line of 4 pairs and three continuation lines
    ("# Hz S RI\n1 " + "\n".join(" ".join(f"{4 * r + c} 0" for c in range(4)) for r in range(4)) + "\n",
     4, [1.0], [[[4 * r + c for c in range(4)] for r in range(4)]], []),
    ("[Number of Ports] 3\n[Matrix Format] Upper\n# Hz S RI\n[Network Data]\n5 1 0 2 0 3 0 4 0 5 0 6 0\n[End]\n",
     3, [5.0], [[[1, 2, 3], [2, 4, 5], [3, 5, 6]]], []),
    ("[Number of Ports] 3\n[Matrix Format] lower\n# Hz S RI\n[Network Data]\n5 1 0 2 0 3 0 4 0 5 0 6 0\n[End]\n",
     3, [5.0], [[[1, 2, 4], [2, 3, 5], [4, 5, 6]]], []),
    # version 1 noise data after the network data: kept data, one warning
    ("# Hz S RI\n1 1 0 2 0 3 0 4 0\n2 5 0 6 0 7 0 8 0\n1 0.5 10 0.1 1\n2 0.5 10 0.1 1\n", 2, [1.0, 2.0],
     [[[1, 3], [2, 4]], [[5, 7], [6, 8]]], ["Noise data from file 'F' not currently supported."]),
    # comments at the start of a line and after values; '!' inside a token is a character
    ("! header\n# Hz S RI ! comment\n1 2 0 ! value comment\n! last\n", 1, [1.0], [[[2]]], []),
    ("# GHz S XX\n1 1 0\n", 1, [1e9], [[[1]]], ["Malformed option line in 'F': 'xx' is not a recognized value."]),
    ("# GHz S RI R\n1 1 0\n", 1, [1e9], [[[1]]], ["Malformed option line in 'F': missing reference resistance."]),
    ("# Hz S RI R 75\n1 1 0\n", 1, [1.0], [[[1]]],
     ["File 'F' has reference impedance 75 ohm: values are read as given, not renormalised to 50 ohm."]),
    ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Reference] 50 25\n[Network Data]\n1 1 0 0 0 0 0 1 0\n[End]\n",
     2, [1.0], [[[1, 0], [0, 1]]],
     ["File 'F' has reference impedance 50, 25 ohm: values are read as given, not renormalised to 50 ohm."]),
    ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Network Data]\n1 1 0\n2 2 0\n2 3 0\n[End]\n", 1, [1.0, 2.0],
     [[[1]], [[2]]],
     ["Invalid network data format in file 'F' detected. Parsing stopped at frequency << 2 Hz (file position 72 bytes)."]),
    ("[Version] 2.0\n[Number of Ports] 1\n[Number of Frequencies] 2\n[Network Data]\n1 1 0\n[End]\nx\n", 1, [1e9],
     [[[1]]],
     ["Expected 2 frequencies in file 'F', but 1 found.", "Contents after [end] keyword ignored in 'F'."]),
    ("[Version] 1.1\n[Number of Ports] 3\n[Two-Port Data Order] 12_21\n[Foo] bar\n[Network Data]\n"
     "1 1 0 2 0 3 0 4 0 5 0 6 0 7 0 8 0 9 0\n[End]\n", 3, [1e9], None,
     ["File 'F' has unexpected version 1.1. Assuming version 2.0.",
      "Invalid two-port order setting for 3 ports in file 'F.'",
      "Unrecognized keyword [foo] in file 'F': skipping to next keyword."]),
]


@pytest.mark.parametrize("text, n, frequencies, blocks, messages", READ_CASES)
def test_reading(tmp_path, text, n, frequencies, blocks, messages):
    path = write(tmp_path, "x.snp", text)
    s, f, caught = load(path)
    assert s.shape == (len(frequencies), n, n) and s.dtype == np.complex128 and s.flags.c_contiguous
    np.testing.assert_allclose(f, frequencies)
    if blocks is not None:
        np.testing.assert_allclose(s, np.array(blocks, dtype=complex), atol=1e-15)
    assert caught == [m.replace("'F", f"'{path}") for m in messages]


@pytest.mark.parametrize(
    "text, message",
    [
        ("# GHz Y MA\n1 1 0\n", "Currently, only S parameters are supported in snp files."),
        ("1 1 0 1\n", "Invalid network data format in file 'F'."),
        ("1 1 0 2 0 3 0\n", "Invalid matrix size in file 'F': 3 is not a perfect square."),
        ("1.0!x 1 0\n", "Invalid floating point value in file: 1.0!x"),
        ("[Network Data]\n1 1 0\n[End]\n", "Missing number of ports in file 'F'."),
        ("[Number of Ports] 1\n[Network Data]\n1 1 0\n", "Unexpected end of file 'F' reached while reading."),
        ("[Number of Ports] 1\n[Network Data]\n1 1 0 2\n[End]\n", "Invalid network data format in file 'F'."),
        ("[Number of Ports] 1\n[Network Data]\n1 1\n", "Unexpected end of file 'F'."),
        ("[Number of Ports] 1\n7\n", "Unexpected value in 'F': 7 at position 21 bytes."),
        ("[Number of Ports] x\n", "Invalid unsigned integer value in file: x"),
        ("[Number of Ports]\n", "Expected value after keyword [numberofports] in file 'F'."),
        ("[Number of Ports\n", "Keyword missing closing bracket in 'F': [numberofports"),
        ("[Number of Ports] 2\n[Reference] 50 -1\n", "Invalid reference value in file 'F': -1"),
        ("[Number of Ports] 2\n[Reference] 50\n[End]\n",
         "Invalid number of reference values in file 'F': expected 2, but found 1."),
        ("1 1 0\n[Network Data]\n", "Invalid floating point value in file: [network"),
        ("1 1 0\n2 1 0\n[Network Data]\n3 1 0\n", "File 'F' has multiple network data keywords."),
        ("1 1 0\n2 1 0\n# Hz\n3 1 0\n", "File 'F' has multiple network data keywords."),
        ("[Number of Ports] 1\n[Network Data]\n1 1 0 5\n[End]\n", "Invalid network data format in file 'F'."),
        ("[Number of Ports] 1\n[Network Data]\n1 1 0\n[Number of Ports] 2\n[End]\n",
         "Number of ports given after the network data in file 'F'."),
        ("[Number of Ports] -1\n[Network Data]\n[End]\n", "Invalid number of ports in file 'F': -1."),
        ("[Number of Ports] 1099511627776\n", "Invalid number of ports in file 'F': 1099511627776."),
        ("[Number of Frequencies] -1\n", "Invalid number of frequencies in file 'F': -1."),
        ("[Number of Frequencies] 1099511627776\n", "Invalid number of frequencies in file 'F': 1099511627776."),
    ],
)
def test_reading_errors(tmp_path, text, message):
    path = write(tmp_path, "x.snp", text)
    with pytest.raises(RuntimeError) as info:
        ext.load_snp(path)
    assert str(info.value) == message.replace("'F", f"'{path}")


@pytest.mark.parametrize("name, text, message", [
    # Nothing to read is no network.
    ("x.s1p", "", "No network data in file 'F'."),
    ("x.s1p", "! only a comment\n", "No network data in file 'F'."),
    ("x.s3p", "[Number of Ports] 3\n[Network Data]\n[End]\n", "No network data in file 'F'."),
    # Noise data follow only 2-port data: elsewhere a frequency that does not increase is an error.
    ("x.s1p", "# Hz S RI\n1 1 0\n2 1 0\n0.5 2 0\n", "Frequencies must increase in file 'F': 0.5 Hz at position"),
    ("x.s1p", "# Hz S RI\n1 1 0\n1 2 0\n", "Frequencies must increase in file 'F': 1 Hz at position"),
    ("x.s3p", "# Hz S RI\n1 " + "1 0 " * 9 + "\n0.5 " + "1 0 " * 9 + "\n",
     "Frequencies must increase in file 'F': 0.5 Hz at position"),
    # Frequencies are finite and not negative.
    ("x.s1p", "# Hz S RI\n-1 1 0\n", "Invalid frequency -1 Hz in file 'F' at position"),
    ("x.s1p", "# Hz S RI\ninf 1 0\n", "Invalid frequency inf Hz in file 'F' at position"),
    ("x.s1p", "# Hz S RI\n1 1 0\nnan 1 0\n", "Invalid frequency nan Hz in file 'F' at position"),
    ("x.s2p", "# Hz S RI\n1 1 0 2 0 3 0 4 0\n-2 5 0 6 0 7 0 8 0\n", "Invalid frequency -2 Hz in file 'F' at position"),
    ("x.s1p", "[Number of Ports] 1\n[Network Data]\n1e400 1 0\n[End]\n", "Invalid frequency inf Hz in file 'F'"),
])
def test_files_without_a_valid_network_are_refused(tmp_path, name, text, message):
    path = write(tmp_path, name, text)
    with pytest.raises(RuntimeError) as info:
        ext.load_snp(path)
    assert str(info.value).startswith(message.replace("'F", f"'{path}")), str(info.value)


def test_a_directory_is_refused(tmp_path):
    folder = tmp_path / "x.s2p"
    folder.mkdir()
    with pytest.raises(RuntimeError, match="x.s2p"):
        ext.load_snp(folder)


V1_FILE = "! two ports\n# MHz S MA R 50\n1 0.1 10 0.2 20 0.3 30 0.4 40\n2 0.5 50 0.6 60 0.7 70 0.8 80\n"
V2_FILE = ("[Version] 2.0\n# GHz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
           "[Number of Frequencies] 2\n[Reference] 50 50\n[Network Data]\n1 1 2 3 4 5 6 7 8\n"
           "2 1 2 3 4 5 6 7 8\n[End]\n")


@pytest.mark.parametrize("text", [V1_FILE, V2_FILE])
def test_every_truncation_ends_cleanly(tmp_path, text):
    data = text.encode()
    for size in range(len(data) + 1):
        path = write(tmp_path, "t.s2p", data[:size])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                s, f = ext.load_snp(path)
            except RuntimeError:
                continue
        assert s.shape == (f.size,) + s.shape[1:]


@pytest.mark.parametrize("data", [b"1" * (1 << 20), b"1 " + b"x" * (1 << 20), b"!" + b" !" * (1 << 19) + b"\n1 1 0",
                                  b"[" + b"a" * (1 << 20)], ids=["number", "word", "comment", "keyword"])
def test_long_lines(tmp_path, data):
    path = write(tmp_path, "long.s1p", data)
    try:
        ext.load_snp(path)
    except RuntimeError:
        pass


def test_separators_and_case(tmp_path):
    # Form feed is a token character; keywords and option words ignore case.
    path = write(tmp_path, "x.s1p", "# hz s ri\n1\f 1 0\n")
    with pytest.raises(RuntimeError, match="Invalid floating point value in file: 1\f"):
        ext.load_snp(path)
    path = write(tmp_path, "y.s1p", "[VERSION] 2.0\r\n[number OF ports] 1\r\n[NETWORK DATA]\r\n1e0 1 0\r\n[END]")
    s, f, _ = load(path)
    assert f.tolist() == [1e9] and s[0, 0, 0] == 1


def test_numbers_ignore_the_process_locale(tmp_path):
    code = (
        "import locale, sys\n"
        "from kelvara import extension as ext, SMatrix\n"
        "try:\n"
        "    locale.setlocale(locale.LC_ALL, sys.argv[2])\n"
        "except locale.Error:\n"
        "    sys.exit(3)\n"
        "s, f = ext.load_snp(sys.argv[1] + '/in.s1p')\n"
        "SMatrix([1.5e9], {('P0@0', 'P0@0'): [0.25 - 0.5j]}).write_snp(sys.argv[1] + '/out.s1p')\n"
        "print(s[0, 0, 0], f[0])\n"
    )
    write(tmp_path, "in.s1p", "# GHz S RI\n1.5 0.25 -0.5\n")
    for name in ("de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"):
        result = subprocess.run([sys.executable, "-c", code, str(tmp_path), name], capture_output=True, text=True,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        if result.returncode == 3:
            continue
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["(0.25-0.5j)", "1500000000.0"]
        assert "1500000000 0.25 -0.5" in (tmp_path / "out.s1p").read_text()


# SMatrix.load_snp ---------------------------------------------------------------------------


def three_port(tmp_path):
    values = " ".join(f"{v} 0" for v in range(1, 10))
    return write(tmp_path, "x.s3p", f"# Hz S RI\n1 {values}\n")


@pytest.mark.parametrize(
    "ports, names",
    [
        ((), ["P0@0", "P1@0", "P2@0"]),
        (["A", ("B", 2)], ["A@0", "B@0", "B@1"]),
        ([("A", 2), ("B", 1)], ["A@0", "A@1", "B@0"]),
        (("A", ("B", True), ["C", 1]), ["A@0", "B@0", "C@0"]),
        ("ABC", ["A@0", "B@0", "C@0"]),
    ],
)
def test_load_snp_port_names(tmp_path, ports, names):
    path = three_port(tmp_path)
    matrix = kelvara.SMatrix.load_snp(path, ports) if ports != () else kelvara.SMatrix.load_snp(path)
    assert set(matrix.ports) == {n.split("@")[0] for n in names}
    assert all(port is None for port in matrix.ports.values())
    assert len(matrix.elements) == 9
    for r, out_name in enumerate(names):
        for c, in_name in enumerate(names):
            assert matrix[in_name, out_name].tolist() == [3 * r + c + 1]


@pytest.mark.parametrize(
    "ports, error, text",
    [
        (None, TypeError, "'ports' must be a sequence of strings."),
        (5, TypeError, "'ports' must be a sequence of strings."),
        (["A", ("B", "2")], TypeError, r"'ports\[1\]' is not a string or tuple\[string, int\]."),
        (["A", ("B", 2, 3)], TypeError, r"'ports\[1\]' is not a string or tuple\[string, int\]."),
        ([3], TypeError, r"'ports\[0\]' is not a string or tuple\[string, int\]."),
        ([("B", -1)], OverflowError, None),
        (["A", ("B", 1)], RuntimeError, "Number of port modes does not match the number in file '.*': expected 3"),
        ([("A", 2**64 - 1), ("B", 4)], RuntimeError, "Number of port modes does not match"),
    ],
)
def test_load_snp_port_errors(tmp_path, ports, error, text):
    with pytest.raises(error, match=text):
        kelvara.SMatrix.load_snp(three_port(tmp_path), ports)


def test_load_snp_unreadable_length(tmp_path):
    class Endless:
        def __getitem__(self, i):
            return "A"

        def __len__(self):
            raise ValueError("no")

    with pytest.raises(RuntimeError, match="Unable to get lenght of 'ports'."):
        kelvara.SMatrix.load_snp(three_port(tmp_path), Endless())


def test_paths_and_missing_files(tmp_path):
    path = three_port(tmp_path)
    for given in (path, str(path), os.fsencode(path)):
        assert ext.load_snp(given)[0].shape == (1, 3, 3)
        assert kelvara.SMatrix.load_snp(given).frequencies.tolist() == [1.0]
    missing = tmp_path / "missing.s2p"
    for call in (ext.load_snp, kelvara.SMatrix.load_snp):
        with pytest.raises(RuntimeError, match=f"Unable to open file '{missing}' for reading."):
            call(missing)


# Writing ------------------------------------------------------------------------------------


def test_write_format_and_round_trip(tmp_path):
    matrix = kelvara.SMatrix(
        [2e14, 1e14],
        {("P0@0", "P0@0"): [0.1 + 0.2j, 1 / 3], ("P1@0", "P0@0"): [1e-300, -2.5j], ("P0@0", "P1@0"): [7, 8]},
    )
    path = tmp_path / "out.s2p"
    assert matrix.write_snp(path) is matrix
    assert path.read_text() == (
        "[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n[Two-Port Data Order] 12_21\n"
        "[Number of Frequencies] 2\n[Network Data]\n"
        "100000000000000 0.3333333333333333 0 -0 -2.5 8 0 0 0\n"
        "200000000000000 0.1 0.2 1e-300 0 7 0 0 0\n[End]\n"
    )
    back = kelvara.SMatrix.load_snp(path, ["P0", "P1"])
    assert back.frequencies.tolist() == [1e14, 2e14]
    for key, values in matrix.elements.items():
        np.testing.assert_allclose(back[key], values[::-1], rtol=1e-15)
    one = kelvara.SMatrix([1.0], {("a@0", "a@0"): [1]})
    one.write_snp(tmp_path / "one.s1p")
    assert "[Two-Port" not in (tmp_path / "one.s1p").read_text()


@pytest.mark.parametrize("name", [os.path.join("no", "x.s1p"), "folder", "folder/"])
def test_write_to_an_unopenable_path(tmp_path, name):
    (tmp_path / "folder").mkdir()
    matrix = kelvara.SMatrix([1.0], {("a@0", "a@0"): [1]})
    target = os.path.join(tmp_path, name)
    with pytest.raises(RuntimeError, match=f"^Unable to open file '{target}' for writing.$"):
        matrix.write_snp(target)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["folder"]


def test_rewrite_keeps_links_and_permissions(tmp_path):
    matrix = kelvara.SMatrix([1.0], {("a@0", "a@0"): [1]})
    data = tmp_path / "data.s1p"
    data.write_text("old")
    data.chmod(0o640)
    link = tmp_path / "link.s1p"
    link.symlink_to(data.name)
    matrix.write_snp(link)
    assert link.is_symlink() and os.readlink(link) == data.name
    assert data.read_text().startswith("[Version] 2.0") and data.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.s1p", "link.s1p"]


def test_write_to_a_pipe_writes_through_it(tmp_path):
    # A pipe (like a device) is written in place: renaming a file over it would replace it.
    matrix = kelvara.SMatrix([1.0], {("a@0", "a@0"): [1]})
    pipe = tmp_path / "pipe.s1p"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        matrix.write_snp(pipe)
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert data.decode().startswith("[Version] 2.0\n") and data.decode().endswith("\n1 1 0\n[End]\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe.s1p"]


def test_failed_write_keeps_the_old_file(tmp_path):
    # A file-size limit makes the writes fail part way; the target keeps its old contents and no
    # temporary file is left behind.
    target = tmp_path / "keep.s4p"
    target.write_text("old contents")
    code = (
        "import resource, signal, sys\n"
        "import numpy as np\n"
        "from kelvara import SMatrix\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "f = np.arange(1.0, 2001.0)\n"
        "m = SMatrix(f, {(f'P{i}@0', f'P{j}@0'): f / 3 for i in range(4) for j in range(4)})\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "try:\n"
        "    m.write_snp(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code, str(target)], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.stdout.strip() == f"Error closing '{target}'.", result.stderr
    assert target.read_text() == "old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.s4p"]


# Independent reader and writer --------------------------------------------------------------


skrf = pytest.importorskip("skrf")


def skrf_network(n, count=4):
    rng = np.random.default_rng(n)
    s = rng.uniform(-1, 1, (count, n, n)) + 1j * rng.uniform(-1, 1, (count, n, n))
    frequency = skrf.Frequency.from_f(np.linspace(1e9, 4e9, count), unit="Hz")
    return skrf.Network(frequency=frequency, s=s)


@pytest.mark.parametrize("n", [1, 2, 4])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
@pytest.mark.parametrize("form", ["ri", "ma", "db"])
def test_files_written_by_skrf(tmp_path, n, version, form):
    network = skrf_network(n)
    path = tmp_path / f"x.s{n}p"
    network.write_touchstone(path, version=version, form=form)
    s, f, caught = load(path)
    assert caught == []
    np.testing.assert_allclose(f, network.f, rtol=1e-12)
    np.testing.assert_allclose(s, network.s, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_files_read_by_skrf(tmp_path, n):
    network = skrf_network(n)
    names = [f"P{i}@0" for i in range(n)]
    matrix = kelvara.SMatrix(
        network.f[::-1],
        {(names[c], names[r]): network.s[::-1, r, c] for r in range(n) for c in range(n)},
    )
    path = tmp_path / f"x.s{n}p"
    matrix.write_snp(path)
    back = skrf.Network(str(path))
    np.testing.assert_allclose(back.f, network.f, rtol=1e-15)
    np.testing.assert_allclose(back.s, network.s, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("ports", [[f"P{i}" for i in range(12)], [("P", 11)]], ids=["12 ports", "11 modes"])
def test_many_ports_and_modes_round_trip(tmp_path, ports):
    count = sum(1 if isinstance(p, str) else p[1] for p in ports)
    network = skrf_network(count, count=2)
    source = tmp_path / f"x.s{count}p"
    network.write_touchstone(source)
    loaded = kelvara.SMatrix.load_snp(source, ports)
    written = tmp_path / f"y.s{count}p"
    loaded.write_snp(written)
    assert kelvara.SMatrix.load_snp(written, ports) == loaded
    np.testing.assert_allclose(skrf.Network(str(written)).s, network.s, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("z0", [[75.0] * 3, [50.0, 75.0, 100.0]], ids=["75 ohm", "per port"])
def test_reference_impedance_is_written_back(tmp_path, z0):
    network = skrf_network(3, count=2)
    network.z0 = np.array(z0)
    source = tmp_path / "x.s3p"
    network.write_touchstone(source, version="2.0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # values are not renormalised: it says so
        loaded = kelvara.SMatrix.load_snp(source)
    written = tmp_path / "y.s3p"
    loaded.write_snp(written)
    back = skrf.Network(str(written))
    np.testing.assert_allclose(back.z0, network.z0)
    np.testing.assert_allclose(back.s, network.s, rtol=1e-15, atol=1e-15)


# Records ------------------------------------------------------------------------------------


def sample_matrix():
    technology = kelvara.basic_technology()
    spec = next(iter(technology.ports.values()))
    port = kelvara.Port((0, 0), 0, spec)
    matrix = kelvara.SMatrix(
        [1e9, 2e9, 3e9],
        {("A@0", "B@0"): [1, 2j, 5], ("B@0", "A@0"): [1e-300, -0.0, 3 + 4j]},
        {"A": port, "B": kelvara.GaussianPort((0, 0, 1), (0, 0, -1), 2.5)},
    )
    matrix.properties = kelvara.Properties(label="m")
    return matrix, port


def test_kvx_round_trip_shares_ports(tmp_path):
    matrix, port = sample_matrix()
    component = kelvara.Component("C", technology=kelvara.basic_technology())
    component.add_port(port, "A")
    path = tmp_path / "m.kvx"
    gaussian = matrix.ports["B"]
    kelvara.write_kvx(path, matrix, component, {"again": matrix, "port": gaussian})
    back, _, holder = kelvara.load_full_kvx(path)
    assert back == matrix and back.properties.label == matrix.properties.label
    assert holder["again"] is back
    # A port met twice in the stream is stored once and read back as one object.
    assert holder["port"] is back.ports["B"]


def test_json_round_trip():
    matrix, _ = sample_matrix()
    objects, _ = ext._import(byte_repr=ext._export(matrix)[1])
    (back,) = objects
    assert back == matrix and back.properties.label == matrix.properties.label
    # A name-only port reads back into the planar map, as None.
    loose = kelvara.SMatrix([1.0], {("x@0", "y@0"): [1]})
    (back,) = ext._import(byte_repr=ext._export(loose)[1])[0]
    assert back.ports == {"x": None, "y": None}
    assert back.elements.keys() == loose.elements.keys()


@pytest.mark.parametrize("where", ["port direction", "port specification"])
def test_not_a_number_in_ports_survives_json(where):
    # The JSON library writes NaN as null: every float reader takes null back as NaN.
    nan = float("nan")
    if where == "port direction":
        port = kelvara.Port((0, 0), nan, next(iter(kelvara.basic_technology().ports.values())))
    else:
        port = kelvara.Port((0, 0), 0, kelvara.PortSpec("x", 1, (-1, 1), target_neff=nan))
    matrix = kelvara.SMatrix([nan], {("A@0", "A@0"): [complex(nan, 1)]}, {"A": port})
    (back,) = ext._import(byte_repr=ext._export(matrix)[1])[0]
    assert np.isnan(back.frequencies[0]) and np.isnan(back["A@0", "A@0"][0].real)
    port = back.ports["A"]
    assert np.isnan(port.input_direction if where == "port direction" else port.spec.target_neff)


def store_document(record):
    document = {"config": {}, "data": {"m": record}, "properties": None, "top_content": [["m", 27]],
                "type": 1, "type_version": "0.0"}
    return json.dumps(document).encode()


def test_json_reading():
    record = {"type": 27, "type_version": "9", "frequencies": [1.0, None],
              "elements": [[["a@0", "a@0"], [[1, 2]]], [["a@0", "a@0"], [[None, 3]]], [["b@0", "a@0"], None]],
              "ports": [], "properties": None}
    with pytest.raises(RuntimeError, match=r"Number of frequencies does not match the number of elements in \('b@0', "
                                           r"'a@0'\)."):
        ext._import(byte_repr=store_document(record))
    record["elements"].pop()
    (matrix,) = ext._import(byte_repr=store_document(record))[0]
    assert np.isnan(matrix.frequencies[1])
    values = matrix["a@0", "a@0"]
    assert values[0] == 1 + 2j and np.isnan(values[1].real) and values[1].imag == 3
    with pytest.raises(RuntimeError, match="Expected type 'SMatrix', found 'PoleResidueMatrix'."):
        ext._import(byte_repr=store_document(dict(record, type=28)))
    with pytest.raises(RuntimeError, match="json.exception.type_error"):
        ext._import(byte_repr=store_document(dict(record, frequencies="x")))


def test_damaged_kvx_records(tmp_path):
    matrix, _ = sample_matrix()
    path = tmp_path / "m.kvx"
    kelvara.write_kvx(path, matrix)
    data = path.read_bytes()
    for size in range(len(data)):
        cut = tmp_path / "cut.kvx"
        cut.write_bytes(data[:size])
        try:
            kelvara.load_full_kvx(cut)
        except RuntimeError:
            pass
    # Counts far beyond the record: the frequency count, then the element count.
    kelvara.write_kvx(path, kelvara.SMatrix([1.0, 2.0], {("a@0", "a@0"): [1, 2]}))
    data = path.read_bytes()
    start = data.index(b"\x1b\x00\x02") + 2
    element_count = start + 1 + 16
    assert data[element_count] == 1
    for place in (start, element_count):
        for count in (b"\x7f", b"\xbf\xff"):
            bad = tmp_path / "bad.kvx"
            bad.write_bytes(data[:place] + count + data[place + len(count):])
            with pytest.raises(RuntimeError):
                kelvara.load_full_kvx(bad)


# Terminal matrix records ----------------------------------------------------------------------

TERMINAL_TYPES = [(kelvara.YMatrix, 34), (kelvara.ZMatrix, 33), (kelvara.MNAMatrix, 35)]


def sample_terminal_matrix(matrix_type, terminal):
    matrix = matrix_type([1e9, 2e9], {("in", "out"): [1 + 2j, 3 - 4j], ("in", "in"): [1e-300, -0.0]},
                         {"in": terminal, "out": None, "spare": None})
    matrix.properties = kelvara.Properties(label="t")
    return matrix


@pytest.mark.parametrize("matrix_type, tag", TERMINAL_TYPES)
def test_terminal_matrix_kvx_round_trip(tmp_path, matrix_type, tag):
    terminal = kelvara.Terminal((1, 0), kelvara.Rectangle((0, 0), (1, 1)))
    matrix = sample_terminal_matrix(matrix_type, terminal)
    other = matrix_type([], {}, {"in": terminal})
    path = tmp_path / "t.kvx"
    kelvara.write_kvx(path, matrix, other, {"again": matrix})
    back, other_back, holder = kelvara.load_full_kvx(path)
    assert type(back) is matrix_type and back == matrix and other_back == other
    assert back.properties.label == matrix.properties.label
    assert holder["again"] is back
    # The shared Terminal is stored once and read back as one object.
    assert back.terminals["in"] is other_back.terminals["in"]
    data = path.read_bytes()
    for size in range(len(data)):
        (tmp_path / "cut.kvx").write_bytes(data[:size])
        try:
            kelvara.load_full_kvx(tmp_path / "cut.kvx")
        except RuntimeError:
            pass


@pytest.mark.parametrize("matrix_type, tag", TERMINAL_TYPES)
def test_terminal_matrix_json_round_trip(matrix_type, tag):
    terminal = kelvara.Terminal((1, 0), kelvara.Rectangle((0, 0), (1, 1)))
    matrix = sample_terminal_matrix(matrix_type, terminal)
    _, data = ext._export(matrix)
    (record,) = [v for v in json.loads(data)["data"].values() if v["type"] == tag]
    assert record["elements"] == [[["in", "in"], [[1e-300, 0.0], [-0.0, 0.0]]],
                                  [["in", "out"], [[1.0, 2.0], [3.0, -4.0]]]]
    assert [name for name, _ in record["terminals"]] == ["in", "out", "spare"]
    (back,) = ext._import(byte_repr=data)[0]
    assert type(back) is matrix_type and back == matrix
    empty = matrix_type([], {}, {"x": None})
    (back,) = ext._import(byte_repr=ext._export({"m": empty})[1])[0]
    assert back["m"] == empty


def terminal_document(record, top_type):
    document = {"config": {}, "data": {"m": record}, "properties": None, "top_content": [["m", top_type]],
                "type": 1, "type_version": "0.0"}
    return json.dumps(document).encode()


def test_terminal_matrix_json_reading():
    terminal = json.loads(ext._export(kelvara.YMatrix([], {}, {"t": kelvara.Terminal(
        (1, 0), kelvara.Rectangle((0, 0), (1, 1)))}))[1])
    (stored,) = [v for v in terminal["data"].values() if v["type"] == 34]
    terminal_record = stored["terminals"][0][1]
    record = {"type": 34, "type_version": "x", "frequencies": [1.0, None],
              "elements": [[["a", "b"], [[1, 2]]], [["a", "b"], [[None, 3]]]],
              "terminals": [["a", None], ["b", None], ["a", terminal_record]], "properties": None}
    (matrix,) = ext._import(byte_repr=terminal_document(record, 34))[0]
    assert np.isnan(matrix.frequencies[1])
    values = matrix["a", "b"]
    assert values[0] == 1 + 2j and np.isnan(values[1].real)
    assert matrix.terminals["a"] is not None  # the later entry of a repeated name
    with pytest.raises(RuntimeError, match="Expected type 'YMatrix', found 'ZMatrix'."):
        ext._import(byte_repr=terminal_document(dict(record, type=33), 34))
    with pytest.raises(RuntimeError, match=r"Number of frequencies does not match the number of elements in "
                                           r"\('a', 'c'\)."):
        ext._import(byte_repr=terminal_document(dict(record, elements=record["elements"] + [[["a", "c"], None]]), 34))
    with pytest.raises(RuntimeError, match="json.exception.type_error"):
        ext._import(byte_repr=terminal_document(dict(record, type="YMatrix"), 34))
    (matrix,) = ext._import(byte_repr=terminal_document(
        dict(record, frequencies=[], elements=None, terminals={"x": ["t", None]}), 34))[0]
    assert matrix.elements == {} and list(matrix.terminals) == ["t"]


def test_damaged_terminal_matrix_counts(tmp_path):
    path = tmp_path / "t.kvx"
    kelvara.write_kvx(path, kelvara.ZMatrix([1.0, 2.0], {("a", "a"): [1, 2]}))
    data = path.read_bytes()
    start = data.index(b"\x21\x00\x02") + 2
    element_count = start + 1 + 16
    terminal_count = element_count + 1 + 4 + 32
    assert data[element_count] == 1 and data[terminal_count] == 1
    # The trailer (configuration included) follows the record, so a count may still fit in the
    # bytes left and fail on what it reads instead: any clean error will do.
    for place in (start, element_count, terminal_count):
        for count in (b"\x7f", b"\xbf\xff"):
            bad = tmp_path / "bad.kvx"
            bad.write_bytes(data[:place] + count + data[place + len(count):])
            with pytest.raises(RuntimeError):
                kelvara.load_full_kvx(bad)


def test_writing_many_modes_holds_one_row(tmp_path):
    # A port of 4000 modes with one element: the dense matrix (256 MB) is never built; the file is
    # written a row at a time, here failing at its file-size limit right away.
    target = tmp_path / "many.s4000p"
    code = (
        "import resource, signal, sys\n"
        "import kelvara as k\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "spec = k.PortSpec('wide', 1, (-1, 1), num_modes=4000)\n"
        "m = k.SMatrix([1.0], {('P@0', 'P@1'): [0.5]}, {'P': k.Port((0, 0), 0, spec)})\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "try:\n"
        "    m.write_snp(sys.argv[1])\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)\n"
    )
    result = subprocess.run([sys.executable, "-c", code, str(target)], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    message, grown = result.stdout.split("\n")[:2]
    assert message == f"Error closing '{target}'.", result.stderr
    assert int(grown) < 32
    assert list(tmp_path.iterdir()) == []
