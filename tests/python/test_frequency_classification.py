import math

import numpy as np
import pytest
from scipy.signal import max_len_seq

from kelvara import extension as ext
from kelvara import frequency_classification


@pytest.mark.parametrize(
    "frequencies, expected",
    [
        ([], "optical"),
        (5.99e12, "electrical"),
        ([5.99e12], "electrical"),
        (6e12, "optical"),
        ([2e14, 1e9], "electrical"),
        ([-1.0], "electrical"),
        ([math.nan], "optical"),
        ([math.nan, 1e9], "electrical"),
        (np.array([1e14, 2e14]), "optical"),
        (np.float32(1e9), "electrical"),
        ((7e12, 6e12), "optical"),
    ],
)
def test_frequency_classification(frequencies, expected):
    assert frequency_classification(frequencies) == expected
    assert frequency_classification(frequencies=frequencies) == expected


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (None, TypeError, "'frequencies' cannot be 'None'."),
        ("x", RuntimeError, "Error parsing item 'frequencies[0]'."),
        (object(), TypeError, "'frequencies' must be a sequence of numbers."),
        ([1j], RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
    ],
)
def test_frequency_classification_errors(argument, error, message):
    with pytest.raises(error) as info:
        frequency_classification(argument)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "function, state, expected",
    [
        (ext._prbs7, 1, 2),
        (ext._prbs7, 0x40, 1),
        (ext._prbs7, 0, 0),
        (ext._prbs7, 0x7F, 0x7E),
        (ext._prbs7, 0x7F | 0xFF00, 0x7E),
        (ext._prbs7, 2**64 - 1, 0x7E),
        (ext._prbs15, 0x4000, 1),
        (ext._prbs15, 0x2000, 0x4001),
        (ext._prbs31, 0x40000000, 1),
        (ext._prbs31, 0x08000000, 0x10000001),
    ],
)
def test_prbs_single_steps(function, state, expected):
    assert function(state) == expected


@pytest.mark.parametrize("function, bits", [(ext._prbs7, 7), (ext._prbs15, 15)])
def test_prbs_periods_and_sequences(function, bits):
    state, states, new_bits = 1, [], []
    for _ in range(2**bits - 1):
        state = function(state)
        states.append(state)
        new_bits.append(state & 1)
    assert state == 1 and len(set(states)) == 2**bits - 1
    reference = max_len_seq(bits)[0][::-1].tolist()
    doubled = reference + reference
    assert any(doubled[shift:shift + len(new_bits)] == new_bits for shift in range(len(reference)))


@pytest.mark.parametrize("function", [ext._prbs7, ext._prbs15, ext._prbs31])
def test_prbs_arguments(function):
    for arguments in [(), (1, 2)]:
        with pytest.raises(RuntimeError) as info:
            function(*arguments)
        assert str(info.value) == "Expected 1 positional argument."
    with pytest.raises(OverflowError):
        function(-1)
    with pytest.raises(OverflowError):
        function(2**64)
    with pytest.raises(TypeError):
        function(1.0)
    with pytest.raises(TypeError):
        function(state=1)
