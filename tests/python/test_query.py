import re
import subprocess
import sys

import numpy as np
import pytest
from kelvara import extension as ke

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

ARGUMENT = "Argument {} cannot be processed: expected a string{}, or 'None'."


def spec():
    return ke.PortSpec("wg", 1.0, (-1, 1))


def port(x=0, y=0):
    return ke.Port((x, y), 0, spec())


def terminal():
    return ke.Terminal((1, 0), ke.Rectangle((0, 0), (1, 1)))


@pytest.fixture
def sub():
    c = ke.Component("SUB")
    c.add_port(port(), "P1")
    c.add_terminal(terminal(), "P1")
    c.add_port(port(0, 2), "Q")
    return c


def test_pattern_and_index_at_the_component(sub):
    assert sub.query() == []
    both = sub.query("P1")
    assert isinstance(both, list) and len(both) == 2
    assert isinstance(both[0], ke.Port) and isinstance(both[1], ke.Terminal)
    assert isinstance(sub.query("P1", 0), ke.Port)
    assert isinstance(sub.query("P1", 1), ke.Terminal)
    assert sub.query("P1", 5) == []
    assert len(sub.query("P1", -3)) == 2
    assert sub.query("P") == []
    assert len(sub.query("P.*")) == 2 and len(sub.query(".*")) == 3
    found = sub.query("Q")
    found.center = (9, 9)  # a copy
    assert np.allclose(sub.query("Q").center, [0, 2])


def test_chains_through_references(sub):
    top = ke.Component("TOP")
    top.add(ke.Reference(sub, (10, 0), columns=2, rows=3, spacing=(5, 7)))
    six = top.query("SUB", "Q")
    assert len(six) == 6
    assert np.allclose(sorted(tuple(p.center) for p in six),
                       sorted((10 + 5 * c, 2 + 7 * r) for c in range(2) for r in range(3)))
    fourth = top.query("SUB", 4, "Q")
    assert isinstance(fourth, ke.Port) and np.allclose(fourth.center, [10, 16])
    upper = ke.Component("UPPER").add(ke.Reference(top, (0, 100)))
    assert upper.query("SUB", "Q") == []
    assert len(upper.query(None, "SUB", "Q")) == 6
    assert len(upper.query(None, None, "SUB", "Q")) == 6
    assert len(upper.query("TOP", None, "Q")) == 6
    ref = ke.Reference(sub, columns=2, spacing=(3, 0))
    two = ref.query("Q")
    assert len(two) == 2 and np.allclose([p.center for p in two], [(0, 2), (3, 2)])


@pytest.mark.parametrize("args, error, text", [
    ((1,), TypeError, ARGUMENT.format(0, "")),
    ((True,), TypeError, ARGUMENT.format(0, "")),
    (("P1", 1.5), TypeError, ARGUMENT.format(1, ", an integer")),
    (("P1", 0, 1), TypeError, ARGUMENT.format(2, "")),
    ((None, 1), TypeError, ARGUMENT.format(1, "")),
    ((b"P1",), TypeError, ARGUMENT.format(0, "")),
    (("[",), ValueError, "'[' is not a valid regular expression."),
    (("P1", 2**64), OverflowError, None),
])
def test_chain_errors(sub, args, error, text):
    with pytest.raises(error) as info:
        sub.query(*args)
    if text:
        assert str(info.value) == text
    with pytest.raises(TypeError):
        sub.query(name="P1")


PATTERNS = ["P1", "P.*", "P", "[PQ]", "Q|P1", "P\\d", "(P)(1)", ".*1", "[^Q].", "P?1?", "a*", "(?:P|T)1",
            "P[0-9]{1,2}", "\\w+"]
NAMES = ["P1", "Q", "P12", "T1", "P", "PQ"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_patterns_match_whole_names_like_fullmatch(pattern):
    c = ke.Component("c")
    for i, name in enumerate(NAMES):
        c.add_port(port(10 * i, 0), name)
    found = c.query(pattern)
    found = found if isinstance(found, list) else [found]
    expected = {10 * i for i, name in enumerate(NAMES) if re.fullmatch(pattern, name)}
    assert {round(p.center[0]) for p in found} == expected and len(found) == len(expected)


def test_long_component_name_in_a_subprocess():
    code = """
import warnings
warnings.simplefilter("ignore")
from kelvara import extension as ke
sub = ke.Component("A" * 100000)
sub.add_port(ke.Port((0, 0), 0, ke.PortSpec("wg", 1.0, (-1, 1))), "P")
top = ke.Component("top").add(sub)
try:
    grouped = isinstance(top.query("(A|B)*", "P"), ke.Port)
except RuntimeError:  # a match too costly to finish is an error, never a crash
    grouped = True
print(isinstance(top.query("A*", "P"), ke.Port), grouped, top.query("A*B", "P"))
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "True", "[]"]


def test_any_depth_queries_are_bounded_by_their_work(sub):
    # Sixty levels that each place the next twice: 2^60 paths. A name found nowhere is answered
    # at once; a match behind an array of more than a million copies is refused before copying.
    top = sub
    for i in range(60):
        top = ke.Component(f"S{i}").add(ke.Reference(top), ke.Reference(top))
    assert top.query(None, "missing") == []
    array = ke.Component("ARRAY").add(ke.Reference(sub, columns=1025, rows=1025, spacing=(5, 5)))
    with pytest.raises(RuntimeError, match="^Hierarchy query would visit or place more than 1048576 objects: refused.$"):
        array.query(None, "Q")
