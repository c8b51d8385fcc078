"""Path-length matching inside automatic routing, checked on the written layout with klayout."""
import re

import pytest

from kelvara import extension as ext
from route_fixtures import TECHNOLOGY, Factories, device, route_args, route_regions

klayout_db = pytest.importorskip("klayout.db")

pytestmark = pytest.mark.filterwarnings("ignore:The following components have been renamed")

CORE = (2, 0)  # the 0.5 wide core of the routes
CORE_WIDTH = 0.5
REPORT_KEYS = ["engine", "bend_census", "group", "handled", "notes", "targets", "lengths", "residuals", "added_bends"]


def length(component):
    return ext._route_length(component, CORE, None)


class Measure:
    """A length measure that records the names of the components it is asked about."""

    def __init__(self, scale=1.0):
        self.components = []  # kept alive, so that their ids stay distinct
        self.scale = scale

    def __call__(self, component):
        self.components.append(component)
        return length(component) * self.scale

    def names(self):
        return {c.name for c in self.components}

    def asked_once_each(self):
        return len({id(c) for c in self.components}) == len(self.components)


def route(ends, group, index=1.0, measure=length, obstacles=(), directions=(0, 180)):
    """Routes one net per (start, end) pair, the start facing directions[0], and matches `group`."""
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, a, directions[0]), "P0", 0), (device(top, b, directions[1]), "P0", 0)) for a, b in ends]
    stats = ext._route_auto(*route_args(top, nets, Factories(), obstacles=obstacles,
                                        matching=[(9, group, index, measure)]))
    return top, stats



def centre_line_lengths(top, tmp_path):
    """Half the perimeter of each route's core strip, less its two ends: the polygonised arcs stay
    within a few thousandths of their centre line this way (their area does not)."""
    dbu, regions = route_regions(top, tmp_path, (CORE, (1, 0)))
    lengths = {}
    for (layer, key), region in regions.items():
        if layer == CORE:
            assert region.count() == 1, key  # one connected strip
            lengths[key] = region.perimeter() * dbu / 2 - CORE_WIDTH
    return lengths


def check_report(report, group_id, members):
    assert list(report) == REPORT_KEYS
    assert report["engine"] == "router" and report["group"] == group_id
    for key in ("targets", "lengths", "residuals", "added_bends", "bend_census"):
        assert len(report[key]) == members, key
    for census in report["bend_census"]:
        assert list(census) == sorted(census)
    for target, value, residual in zip(report["targets"], report["lengths"], report["residuals"]):
        assert residual == pytest.approx(abs(target - value))


def check_lengths(top, report, tmp_path, tolerance):
    """The report's values are the routes' lengths, measured independently from the written layout."""
    measured = centre_line_lengths(top, tmp_path)
    assert [measured[key] for key in sorted(measured)] == pytest.approx(report["lengths"], abs=0.02)
    if report["handled"]:
        assert max(abs(m - t) for m, t in zip(report["lengths"], report["targets"])) <= tolerance
        assert [measured[key] for key in sorted(measured)] == pytest.approx(report["targets"], abs=0.02)


def check_no_overlaps(top, tmp_path, obstacles=(), spacing=0.0):
    dbu, regions = route_regions(top, tmp_path, (CORE, (1, 0)))
    cores = [region for (layer, _), region in sorted(regions.items()) if layer == CORE]
    outlines = [region for (layer, _), region in sorted(regions.items()) if layer == (1, 0)]
    blocked = klayout_db.Region()
    for low, high in obstacles:
        blocked.insert(klayout_db.Box(*(round(v / dbu) for v in (*low, *high))))
    for i, core in enumerate(cores):
        assert (outlines[i] & blocked).is_empty()
        for other in cores[i + 1:]:
            assert (core & other).is_empty()
            if spacing:
                assert core.separation_check(other, round(spacing / dbu)).is_empty()


FAN = [((0, 0), (100, 0)), ((0, 10), (100, 30)), ((0, 20), (100, 60))]
PARALLEL = [((0, 0), (100, 0)), ((0, 10), (100, 10)), ((0, 20), (100, 50))]
SPACED = [((0, 0), (100, 0)), ((0, 40), (100, 40)), ((0, 80), (100, 110))]


@pytest.mark.parametrize("ends, bends, min_gap, added, census", [
    # Equal bends on a fan: every net rides its own bus track with four bends of its own.
    (FAN, "equal", 0.0, [4, 2, 2], [{"bend": 4}] * 3),
    # Two short nets on parallel legs share a window of nested trombones.
    (PARALLEL, "free", 0.0, [4, 4, 0], [{"bend": 4}, {"bend": 4}, {"bend": 2, "s_bend": 1}]),
    (PARALLEL, "free", 2.0, [4, 4, 0], [{"bend": 4}, {"bend": 4}, {"bend": 2, "s_bend": 1}]),
    # Every net receives one trombone, the longest one too.
    (SPACED, "equal_added", 0.0, [4, 4, 4], None),
])
def test_matched_groups(tmp_path, ends, bends, min_gap, added, census):
    top, stats = route(ends, ext.PathLengthMatching(bends=bends, min_gap=min_gap))
    (report,) = stats["matching"]
    check_report(report, 9, len(ends))
    assert report["handled"] and report["notes"] == ""
    assert report["added_bends"] == added
    if census is not None:
        assert report["bend_census"] == census
    assert len(set(report["targets"])) == 1
    check_lengths(top, report, tmp_path, 0.001)
    check_no_overlaps(top, tmp_path, spacing=min_gap)


def test_bus_arms_that_would_turn_back_are_refused(tmp_path):
    """The nets leave west and arrive from the east: their events line up as a fan, but an arm over
    the bus would run backwards out of them, so the bend ladder matches the group instead."""
    top, stats = route(FAN, ext.PathLengthMatching(bends="equal"), directions=(180, 0))
    (report,) = stats["matching"]
    assert report["notes"] == "ride_bus: an arm cannot be rebuilt"
    assert report["handled"] and len({tuple(sorted(c.items())) for c in report["bend_census"]}) == 1
    check_lengths(top, report, tmp_path, 0.001)
    check_no_overlaps(top, tmp_path)


def test_shared_window_nests_the_trombones():
    top, stats = route(PARALLEL, ext.PathLengthMatching())
    assert stats["matching"][0]["handled"]
    spans = {}
    for reference in top.references:
        if reference.component.name in ("route_auto_0", "route_auto_1"):
            xs = [sub.origin[0] for sub in reference.component.references if sub.component.name == "bend"]
            spans[reference.component.name] = (min(xs), max(xs))
    (a0, a1), (b0, b1) = spans["route_auto_0"], spans["route_auto_1"]
    # One common centre; the outer loop is two pitches wider than the inner one.
    assert (a0 + a1) / 2 == pytest.approx((b0 + b1) / 2)
    assert (a1 - a0) - (b1 - b0) == pytest.approx(2 * (2 * 5.0 + 5.0))


@pytest.mark.parametrize("target, obstacles, handled, notes, census", [
    # Below the least trombone: a shallow dip of two S-bends.
    (103.0, [], True, "", {"s_bend": 2}),
    # Longer than its target: the group is put back.
    (50.0, [], False, "r0: longer than its target", {}),
    # No placement of the trombone clears the obstacles on both sides of the leg.
    (140.0, [((10, 3), (90, 20)), ((10, -20), (90, -3))], False, "r0: reverted (collision)", {}),
])
def test_single_net_targets(tmp_path, target, obstacles, handled, notes, census):
    rectangles = [ext.Rectangle(low, high) for low, high in obstacles]
    top, stats = route([((0, 0), (100, 0))], ext.PathLengthMatching(target=[target]), obstacles=rectangles)
    (report,) = stats["matching"]
    check_report(report, 9, 1)
    assert (report["handled"], report["notes"], report["bend_census"]) == (handled, notes, [census])
    assert report["targets"] == [target]
    if not handled:
        assert report["lengths"] == [100.0] and report["added_bends"] == [0]
    check_lengths(top, report, tmp_path, 0.001)
    check_no_overlaps(top, tmp_path, obstacles)


def test_short_legs_of_a_dense_objective_are_not_used():
    """At 10 per unit the route's short legs are worth a trombone's room but cannot hold one: the
    group is refused in its notes instead of the call failing on an insert that overruns its leg."""
    top, stats = route([((0, 0), (30, 30))], ext.PathLengthMatching(target=[850.0], tolerance=0.01), index=10.0,
                       measure=lambda component: 10 * length(component))
    (report,) = stats["matching"]
    assert (report["handled"], report["notes"]) == (False, "r0: insert: no leg is long enough to host the insert")


@pytest.mark.parametrize("index, stamp", [((1.5, 1.6), "s_bend_TURNED"), ((1.5, 1.5), "s_bend")])
def test_phase_measures_vertical_stamps_turned_once(index, stamp):
    measure = Measure(scale=3.0)
    group = ext.PathLengthMatching(objective="phase", frequency=2e14)
    # Two northbound nets; the second steps sideways with an S-bend on its way up.
    top, stats = route([((0, 0), (0, 100)), ((20, 0), (22, 60))], group, index=index, measure=measure,
                       directions=(90, 270))
    (report,) = stats["matching"]
    assert report["handled"] and max(report["residuals"]) <= 0.005
    assert measure.names() == {"bend", stamp} and measure.asked_once_each()


def test_groups_see_earlier_groups_and_measure_once_each():
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, 0), 0), "P0", 0), (device(top, (100, 0), 180), "P0", 0))]
    measures = [Measure(), Measure()]
    first = ext.PathLengthMatching(nets=[0], target=[103.0])
    second = ext.PathLengthMatching(nets=[0])
    stats = ext._route_auto(*route_args(top, nets, Factories(),
                                        matching=[(1, first, 1.0, measures[0]), (2, second, 1.0, measures[1])]))
    a, b = stats["matching"]
    assert (a["group"], b["group"]) == (1, 2)
    # The second group measures the route as the first one left it, dip and all.
    assert b["lengths"] == a["lengths"] and b["added_bends"] == [0] and b["handled"]
    assert all(m.asked_once_each() for m in measures)
    assert [c.name for c in measures[1].components] == ["bend", "s_bend"]


def test_empty_nets_match_every_routed_net_in_router_order(tmp_path):
    top, stats = route(SPACED, ext.PathLengthMatching(target=[130.0]))
    (report,) = stats["matching"]
    assert report["handled"] and report["targets"] == [130.0] * 3
    check_lengths(top, report, tmp_path, 0.001)


@pytest.mark.parametrize("result, error", [(KeyError("boom"), KeyError), ("long", TypeError)])
def test_failing_measure_is_not_called_again(result, error):
    """The bend is measured first; after that failed, the route's S-bend stamp is not asked about."""
    calls = []

    def measure(component):
        calls.append(component.name)
        if isinstance(result, Exception):
            raise result
        return result

    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, 0), 0), "P0", 0), (device(top, (100, 30), 180), "P0", 0))]
    with pytest.raises(error):
        ext._route_auto(*route_args(top, nets, Factories(), matching=[(1, ext.PathLengthMatching(), 1.0, measure)]))
    assert calls == ["bend"]
    assert not [r for r in top.references if r.component.name.startswith("route_auto_")]


def route_into(top, measure, group):
    nets = [((device(top, (0, 0), 0), "P0", 0), (device(top, (100, 0), 180), "P0", 0))]
    return ext._route_auto(*route_args(top, nets, Factories(), matching=[(1, group, 1.0, measure)]))


def test_unknown_net_key():
    top = ext.Component("top", technology=TECHNOLOGY)
    with pytest.raises(ValueError, match=re.escape("Net 7 in a matching group was not routed successfully.")):
        route_into(top, length, ext.PathLengthMatching(nets=[0, 7]))


@pytest.mark.parametrize("matching", [None, []])
def test_no_groups_no_report(matching):
    top = ext.Component("top", technology=TECHNOLOGY)
    nets = [((device(top, (0, 0), 0), "P0", 0), (device(top, (100, 0), 180), "P0", 0))]
    assert "matching" not in ext._route_auto(*route_args(top, nets, Factories(), matching=matching))


def two_rows(n, pitch=10.0, far_pitch=16.0):
    """n nets from a row at x = 0 to a row at x = 150 that fans out: 6 more per net to go."""
    return [((0, i * pitch), (150, 40 + i * far_pitch)) for i in range(n)]


def test_equal_bends_bundle_rides_buses(tmp_path):
    """Eight nets fanning out between two rows: every net rides a bus track of its own."""
    top, stats = route(two_rows(8), ext.PathLengthMatching(bends="equal"))
    assert stats["successful_nets"] == 8
    (report,) = stats["matching"]
    assert report["handled"], report["notes"]
    assert max(report["lengths"]) - min(report["lengths"]) <= 0.001
    assert len({tuple(sorted(c.items())) for c in report["bend_census"]}) == 1
    check_lengths(top, report, tmp_path, 0.001)
    check_no_overlaps(top, tmp_path)


def test_window_for_the_deep_members_and_a_dip_for_the_shallow_one(tmp_path):
    """Two nets short by more than a trombone share a window even though a third one is short by
    less: that one gets a shallow dip of its own."""
    ends = [((0, 0), (100, 0)), ((0, 10), (100, 10)), ((0, 20), (100, 50)), ((0, 60), (100, 85))]
    top, stats = route(ends, ext.PathLengthMatching())
    (report,) = stats["matching"]
    assert report["handled"] and report["notes"] == ""
    assert report["added_bends"] == [4, 4, 0, 0]
    assert report["bend_census"][3] == {"bend": 2, "s_bend": 3}
    spans = {}
    for reference in top.references:
        if reference.component.name in ("route_auto_0", "route_auto_1"):
            xs = [sub.origin[0] for sub in reference.component.references if sub.component.name == "bend"]
            spans[reference.component.name] = (min(xs), max(xs))
    (a0, a1), (b0, b1) = spans["route_auto_0"], spans["route_auto_1"]
    assert (a0 + a1) / 2 == pytest.approx((b0 + b1) / 2)
    check_lengths(top, report, tmp_path, 0.001)
    check_no_overlaps(top, tmp_path)


def test_matched_group_is_left_alone():
    """Equal lengths and equal bends already: no bus, nothing added."""
    ends = [((0, i * 10.0), (150, 40 + i * 10.0)) for i in range(4)]
    top, stats = route(ends, ext.PathLengthMatching(bends="equal"))
    (report,) = stats["matching"]
    assert report["handled"] and report["notes"] == "" and report["added_bends"] == [0] * 4
