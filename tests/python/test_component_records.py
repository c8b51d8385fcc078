"""Components and references saved in kvx files and store documents, and read back."""
import json

import pytest

import kelvara
from kelvara import extension as ke

TECHNOLOGY = ke.basic_technology()


@pytest.fixture(autouse=True)
def default_technology(restore_config):
    restore_config.default_technology = TECHNOLOGY
    yield


def hierarchy():
    """top places leaf twice (once as an array); leaf has two ports of one registered
    specification, a terminal whose structure is also layout geometry, parametric data and
    properties. Gives top and its two references."""
    leaf = ke.Component("leaf", technology=TECHNOLOGY)
    leaf.add((1, 0), ke.Rectangle((0, 0), (4, 1)))
    leaf.add_port(ke.Port((0, 0.5), 180, "Strip"), "in")
    leaf.add_port(ke.Port((4, 0.5), 0, "Strip"), "out")
    leaf.add_terminal(ke.Terminal((2, 0), ke.Rectangle((1, 1), (2, 2))), "pad")
    leaf.parametric_function = "make_leaf"
    leaf.parametric_kwargs = {"length": 4.0, "tags": ["a", "b"]}
    leaf.properties.note = b"kept"
    top = ke.Component("top", technology=TECHNOLOGY)
    first = top.add_reference(ke.Reference(leaf, (10, 0), 90, x_reflection=True, model_updates={"x": 1}))
    second = top.add_reference(ke.Reference(leaf, columns=3, rows=2, spacing=(20, 30)))
    return top, first, second


def hierarchy_with_parts():
    """The top component and the objects saved beside it, so that what it shares can be checked
    after loading: its two references and the leaf they place."""
    top, first, second = hierarchy()
    return top, first, second, first.component


def check_sharing(top, first, second, leaf):
    assert first.component is leaf and second.component is leaf
    assert leaf.technology is top.technology
    assert leaf["in"].spec is leaf["out"].spec
    assert leaf["in"].spec == top.technology.ports["Strip"]
    assert leaf.parametric_function == "make_leaf"
    assert leaf.parametric_kwargs == {"length": 4.0, "tags": ["a", "b"]}
    assert leaf.properties.note == b"kept"
    assert first.model_updates == {"x": 1}
    assert second.columns == 3


def kvx_round_trip(tmp_path, *objects):
    path = tmp_path / "design.kvx"
    kelvara.write_kvx(path, *objects)
    return kelvara.load_full_kvx(path)


def store_round_trip(*objects):
    _, data = ke._export(*objects)
    loaded, _ = ke._import(byte_repr=data)
    return loaded


def test_kvx_round_trip_keeps_the_design_and_its_sharing(tmp_path):
    saved = hierarchy_with_parts()
    back = kvx_round_trip(tmp_path, *saved)
    assert back[0] == saved[0]
    check_sharing(*back)


def test_store_round_trip_keeps_the_design_and_its_sharing():
    saved = hierarchy_with_parts()
    back = store_round_trip(*saved)
    assert back[0] == saved[0]
    check_sharing(*back)


def test_one_form_read_back_and_saved_in_the_other(tmp_path):
    saved = hierarchy_with_parts()
    back = store_round_trip(*kvx_round_trip(tmp_path, *saved))
    assert back[0] == saved[0]
    check_sharing(*back)
    back = kvx_round_trip(tmp_path, *store_round_trip(*saved))
    assert back[0] == saved[0]
    check_sharing(*back)


def test_a_terminal_structure_in_the_layout_stays_one_object(tmp_path):
    leaf = ke.Component("leaf", technology=TECHNOLOGY)
    pad = ke.Rectangle((0, 0), (1, 1))
    leaf.add((3, 0), pad)
    leaf.add_terminal(ke.Terminal((3, 0), pad), "pad", add_structure=False)
    # The native record names the structure twice by one location; the JSON record embeds it.
    for (back,), shared in ((kvx_round_trip(tmp_path, leaf), True), (store_round_trip(leaf), False)):
        assert back == leaf and back.structure_count() == 1
        # Moving the terminal's structure moves the layout only when they are one object.
        back["pad"].structure.translate((10, 0))
        low, high = ke.Reference(back).bounds()
        assert tuple(high) == ((11, 1) if shared else (1, 1))


def test_values_holding_references(tmp_path):
    leaf = ke.Component("leaf", technology=TECHNOLOGY)
    reference = ke.Reference(leaf, (1, 2), rotation=-0.0)
    value = {"a": reference, "b": [reference]}
    (back,) = kvx_round_trip(tmp_path, value)
    assert back["a"] == reference and back["a"] is back["b"][0]
    (back,) = store_round_trip(value)
    assert back["a"] == reference


def sorted_everywhere(text):
    """True when every JSON object in the text lists its keys in ascending order."""
    ordered = True

    def check(pairs):
        nonlocal ordered
        keys = [key for key, _ in pairs]
        ordered = ordered and keys == sorted(keys)
        return dict(pairs)

    json.loads(text, object_pairs_hook=check)
    return ordered


def test_json_records():
    top, *_ = hierarchy()
    _, data = ke._export(top)
    assert sorted_everywhere(data)
    document = json.loads(data)
    record = document["data"][top._id]
    assert record["type"] == 26 and record["type_version"] == "0.0"
    first, second = record["references"]
    assert first["type"] == 25
    assert (first["x_reflection"], second["x_reflection"]) == (1, 0)
    assert (second["columns"], second["rows"], second["spacing"]) == (3, 2, [2000000, 3000000])
    assert first["component"] == second["component"]
    leaf = document["data"][first["component"]]
    assert leaf["technology"] == record["technology"]
    # A port whose specification the technology registers names it.
    assert [entry[1]["spec"] for entry in leaf["ports"]] == ["Strip", "Strip"]
    assert leaf["ports"][0][1]["extended"] in (0, 1)
    assert leaf["virtual_nets"] == [] and leaf["models"] == []


def reference_record(component_id):
    return {"type": 25, "type_version": "0.0", "component": component_id, "origin": [0, 0],
            "rotation": 0.0, "scaling": 1.0, "x_reflection": 0, "columns": 1, "rows": 1,
            "spacing": [0, 0], "update_kwargs": None, "properties": None}


def document_of(top, change=None):
    """The store document of `top` after `change(document)`, as bytes."""
    _, data = ke._export(top)
    document = json.loads(data)
    if change:
        change(document)
    return json.dumps(document).encode()


def chain_document(count, loop):
    """Components c0 ... c<count - 1>, each placing the next (the last placing c0 when `loop`)."""
    _, data = ke._export(ke.Component("c", technology=TECHNOLOGY))
    document = json.loads(data)
    (record,) = [v for v in document["data"].values() if v["type"] == 26]
    for i in range(count):
        item = dict(record, name=f"c{i}", references=[])
        if i + 1 < count or loop:
            item["references"] = [reference_record(f"c{(i + 1) % count}")]
        document["data"][f"c{i}"] = item
    document["top_content"] = [["c0", 26]]
    return json.dumps(document).encode()


@pytest.mark.parametrize("change, text", [
    (lambda top: top.pop("models"), "key 'models' not found"),
    (lambda top: top["references"][0].update(x_reflection=True), "Expected integer 0 or 1."),
    (lambda top: top.update(type=25), "Expected type 'Component', found 'Reference'."),
    (lambda top: top.update(virtual_connections=[[
        {"reference": 0, "port_name": "in", "repetition_index": 0},
        {"reference": 2, "port_name": "in", "repetition_index": 0}]]),
     "Virtual connection reference index out of range: 2"),
    (lambda top: top.update(virtual_nets=[[{"reference": 5, "terminal_name": "pad"}]]),
     "Net reference index out of range: 5"),
])
def test_damaged_store_records(change, text):
    top, *_ = hierarchy()
    data = document_of(top, lambda document: change(document["data"][top._id]))
    with pytest.raises(RuntimeError) as info:
        ke._import(byte_repr=data)
    assert text in str(info.value)


def test_stored_update_dictionaries_must_be_dictionaries():
    # A document may hold any value where a reference keeps its update dictionaries: anything but
    # a dictionary is refused on loading, as the attribute refuses it, never kept for later calls.
    leaf = ke.Component("leaf", technology=TECHNOLOGY)
    top = ke.Component("top", technology=TECHNOLOGY)
    top.add_reference(ke.Reference(leaf, technology_updates={"x": 1}))

    def as_list(document):
        record = document["data"][top._id]["references"][0]
        record["update_kwargs"]["technology"] = [{"type": "integer", "value": 1}]

    with pytest.raises(RuntimeError, match="Error parsing reference's update kwargs."):
        ke._import(byte_repr=document_of(top, as_list))


def test_records_without_virtual_nets_and_boundary_members():
    top, *_ = hierarchy()

    def drop_nets(document):
        document["data"][top._id].pop("virtual_nets")

    (back,) = ke._import(byte_repr=document_of(top, drop_nets))[0]
    assert back == top

    def boundary_member(document):
        document["data"][top._id]["virtual_nets"] = [[{"terminal_name": "X"}, {"reference": 1,
                                                                                "terminal_name": "pad"}]]

    (back,) = ke._import(byte_repr=document_of(top, boundary_member))[0]
    _, data = ke._export(back)
    assert json.loads(data)["data"][back._id]["virtual_nets"] == [
        [{"terminal_name": "X"}, {"reference": 1, "repetition_index": 0, "terminal_name": "pad"}]]


@pytest.mark.parametrize("count, loop, text", [
    (1, True, "Component c0 is self-referencing. Invalid file."),
    (4, True, "Component c0 is self-referencing. Invalid file."),
    (10000, False, "Records nested too deeply: invalid or corrupted file."),
])
def test_store_cycles_and_long_chains_are_refused(count, loop, text):
    with pytest.raises(RuntimeError, match=text):
        ke._import(byte_repr=chain_document(count, loop))


def test_a_moderate_chain_loads():
    (top,) = ke._import(byte_repr=chain_document(200, False))[0]
    assert isinstance(top, ke.Component) and top.name == "c0"
