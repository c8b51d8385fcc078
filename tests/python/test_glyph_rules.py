"""The rule checker of the glyph table accepts the fixed drawings and reports broken rules."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import check_glyph_table as rules  # noqa: E402


@pytest.mark.parametrize("key", sorted(rules.TELLING, key=str))
def test_fixed_drawings_meet_the_ring_rules(key):
    for poly in rules.TELLING[key]:
        errors = []
        rules.check_ring("ring", poly["exterior"], errors)
        for hole in poly["holes"]:
            rules.check_ring("hole", hole, errors)
            assert rules.area2(hole) < 0
        assert errors == []
        assert rules.area2(poly["exterior"]) > 0


@pytest.mark.parametrize(
    "ring, message",
    [
        ([[0, 0], [1000, 0], [1000, 5000], [0, 5000]], "shorter than 2500"),
        ([[0, 0], [5000, 0], [0, 5000]], "turning angle"),
        ([[0, 0], [5100, 0], [5100, 5000], [0, 5000]], "multiple of 250"),
        ([[0, 0], [5000, 0], [5000, 5000], [5000, 5000], [0, 5000]], "repeated vertex"),
        # 16750 and 30500 are allowed off the 1250 lattice only in the glyph 3.
        ([[0, 0], [16750, 0], [16750, 5000], [0, 5000]], "not a multiple of 1250"),
    ],
)
def test_broken_rules_are_reported(ring, message):
    errors = []
    rules.check_ring("ring", ring, errors)
    assert any(message in e for e in errors)


def test_off_lattice_coordinates_only_in_the_glyph_three():
    ring = [[0, 0], [16750, 0], [16750, 30500], [0, 30500]]
    errors = []
    rules.check_ring("ring", ring, errors, rules.OFF_LATTICE["3"])
    assert errors == []


def test_every_character_has_a_width_and_an_extent():
    widths, extents = rules.table_of(rules.WIDTHS), rules.table_of(rules.EXTENTS)
    assert sorted(widths) == sorted(extents) == sorted(chr(c) for c in range(33, 127))


def test_incomplete_table_is_rejected():
    assert rules.check({"typefaces": [[], []]}) == ["typeface 0: 0 glyphs", "typeface 1: 0 glyphs"]
