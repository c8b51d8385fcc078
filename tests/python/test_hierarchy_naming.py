"""Top-level members of component sets and unique names for sets and their hierarchies, checked
against brute-force references over the same graphs."""

import random

import pytest

import kelvara as ke


def graph(names, edges):
    """Components named `names` (a list) with one reference per (parent, child) index pair."""
    components = [ke.Component(name) for name in names]
    for parent, child in edges:
        components[parent].add_reference(components[child])
    return components


def distinct(components):
    out = []
    for c in components:
        if not any(c is o for o in out):
            out.append(c)
    return out


def expected_top_level(components):
    members = distinct(components)
    return [c for c in members if not any(r.component is c for m in members for r in m.references)]


def expected_renaming(components):
    """(new names by component id, renamed components in order): each given component, then its
    dependencies depth first in reference order, named in a map shared by the whole call."""
    taken, new_names, renamed = {}, {}, []

    def name_one(c):
        current = new_names.get(id(c), c.name)
        name = current or "C_0"
        if name in taken and taken[name] is not c:
            base = current or "C"
            k = 1
            while f"{base}_{k}" in taken:
                k += 1
            name = f"{base}_{k}"
        taken.setdefault(name, c)
        if name != current:
            new_names[id(c)] = name
            renamed.append(c)

    for top in components:
        name_one(top)
        seen = set()
        stack = [iter(top.references)]
        while stack:
            reference = next(stack[-1], None)
            if reference is None:
                stack.pop()
                continue
            child = reference.component
            if id(child) in seen:
                continue
            seen.add(id(child))
            name_one(child)
            stack.append(iter(child.references))
    return new_names, renamed


def all_names(components):
    out, stack = {}, list(components)
    while stack:
        c = stack.pop()
        if id(c) not in out:
            out[id(c)] = c.name
            stack.extend(r.component for r in c.references)
    return list(out.values())


# (names, edges, index lists of the arguments: a tuple is passed through an iterator)
GRAPHS = [
    # A -> B -> C
    (["A", "B", "C"], [(0, 1), (1, 2)], [0, 2]),
    (["A", "B", "C"], [(0, 1), (1, 2)], [0, 1, 2]),
    (["A", "B", "C"], [(0, 1), (1, 2)], [2, (1, 0), 2]),
    # a diamond with shared names and an empty one
    (["top", "x", "x", ""], [(0, 1), (0, 2), (1, 3), (2, 3), (2, 3)], [0, 1, 2, 3]),
    (["top", "x", "x", ""], [(0, 1), (0, 2), (1, 3), (2, 3)], [(3, 1), 0]),
    # names that collide with the names given to others
    (["C_0", "", "", "n", "n_1", "n"], [(0, 1), (3, 4), (3, 5), (5, 2)], [5, 0, (3, 1)]),
]


def random_graph(seed):
    rng = random.Random(seed)
    count = 9
    names = [rng.choice(["", "a", "b", "a_1", "C_0"]) for _ in range(count)]
    edges = [(i, j) for i in range(count) for j in range(i + 1, count) if rng.random() < 0.3]
    picks = [rng.randrange(count) for _ in range(4)]
    return names, edges, [picks[0], tuple(picks[1:3]), picks[3]]


def arguments(components, selection):
    args = []
    for item in selection:
        if isinstance(item, tuple):
            args.append(iter([components[i] for i in item]))
        else:
            args.append(components[item])
    return args


def flat(components, selection):
    out = []
    for item in selection:
        out.extend(components[i] for i in (item if isinstance(item, tuple) else (item,)))
    return out


CASES = GRAPHS + [random_graph(seed) for seed in range(6)]


@pytest.mark.parametrize("names, edges, selection", CASES)
def test_find_top_level_matches_brute_force(names, edges, selection):
    components = graph(names, edges)
    result = ke.find_top_level(*arguments(components, selection))
    expected = expected_top_level(flat(components, selection))
    assert len(result) == len(expected) and all(a is b for a, b in zip(result, expected))


@pytest.mark.parametrize("names, edges, selection", CASES)
def test_set_unique_names_matches_brute_force(names, edges, selection):
    components = graph(names, edges)
    given = flat(components, selection)
    new_names, expected = expected_renaming(given)
    before = {id(c): c.name for c in components}
    renamed = ke.set_unique_names(*arguments(components, selection))
    assert len(renamed) == len(expected) and all(a is b for a, b in zip(renamed, expected))
    # Only the listed components changed, each to the reference's name.
    for c in components:
        assert c.name == new_names.get(id(c), before[id(c)])
    names_now = all_names(given)
    assert len(set(names_now)) == len(names_now) and "" not in names_now
    # A second call finds nothing left to rename.
    assert ke.set_unique_names(*given) == []


def test_chain_and_duplicates():
    a, b, c = graph(["A", "B", "C"], [(0, 1), (1, 2)])
    assert ke.find_top_level() == [] and ke.set_unique_names() == []
    assert [x.name for x in ke.find_top_level(a, c)] == ["A", "C"]
    assert ke.find_top_level(c, a, b, c)[0] is a and len(ke.find_top_level(a, b, c, a)) == 1
    assert [x.name for x in ke.find_top_level(c, c, iter([c]))] == ["C"]


def test_empty_name_is_renamed_and_returned():
    top, leaf = graph(["", ""], [(0, 1)])
    renamed = ke.set_unique_names(top)
    assert renamed[0] is top and renamed[1] is leaf
    assert (top.name, leaf.name) == ("C_0", "C_1")


def failing_iterator(items):
    yield from items
    raise KeyError("from the iterator")


@pytest.mark.parametrize("function", [ke.find_top_level, ke.set_unique_names])
@pytest.mark.parametrize("make_args, error, message", [
    (lambda c: [c, [c]], TypeError, "^Argument 1 is not a 'Component' instance.$"),
    (lambda c: [(c,)], TypeError, "^Argument 0 is not a 'Component' instance.$"),
    (lambda c: [c, c, "name"], TypeError, "^Argument 2 is not a 'Component' instance.$"),
    (lambda c: [iter([c, 5])], TypeError, "^Item in iterable is not a 'Component' instance.$"),
    (lambda c: [failing_iterator([c])], KeyError, "from the iterator"),
])
def test_argument_refusals_rename_nothing(function, make_args, error, message):
    c = ke.Component("")
    with pytest.raises(error, match=message):
        function(*make_args(c))
    assert c.name == ""


@pytest.mark.parametrize("function", [ke.find_top_level, ke.set_unique_names])
def test_no_keywords(function):
    with pytest.raises(TypeError):
        function(components=ke.Component("a"))


def test_values_of_a_loaded_dictionary_pass_through(tmp_path):
    top, leaf = graph(["top", "leaf"], [(0, 1)])
    leaf.add(ke.Rectangle((0, 0), (1, 1)))
    path = tmp_path / "pair.gds"
    ke.write_layout(path, top)
    loaded = ke.load_layout(path)
    assert [c.name for c in ke.find_top_level(iter(loaded.values()))] == ["top"]
    assert ke.set_unique_names(iter(loaded.values())) == []
