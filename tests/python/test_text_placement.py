"""Text polygons against digests recorded for fixed layouts.

Glyphs are placed by the general transformation and rounded to the grid, or, where that is exact,
moved as they are: every layout must give the same points either way. The cases cover grids finer
than, equal to, coarser than and not dividing the glyph drawings' grid, integral and fractional
sizes, quarter and other turns, reflection, and origins on and off the grid.
"""

import hashlib
import threading
import warnings

import numpy as np
import pytest

from kelvara import extension as k

TEXT = "Kv 09!{}\nA\tg@~"
GRIDS = (0.001, 0.0005, 0.01, 0.0003)
CASES = [
    (grid, size, rotation, reflection, origin, typeface)
    for grid in GRIDS
    for size, rotation in ((1, 0), (10, 0), (2.5, 0), (-3, 0), (1, 90), (1, -270), (10, 90), (7, 30), (0, 0))
    for reflection in (False, True)
    for origin, typeface in (((0, 0), 0), ((1.23457, -4.00001), 1), ((-250.5, 3e3), 0))
]

RECORDED = [
    "96067acea56f210e", "4e0f8e5ae4bb1763", "cdd405ade2728031", "fd5936fd2f1f0209", "c6c46d81583c490f",
    "c66bc0cc0333221c", "334ae134f4bb1153", "ce3119fac8573e37", "e3da1a7950b14d59", "8cd25c9dcfb70efd",
    "5bbd09f17101fc20", "d35c47abbef15525", "77b87f3d20b3cf76", "254f89786b403556", "8d937fd63e1b5b47",
    "bce655ce396ec106", "64b603afa577674c", "81ac4f503b7855b4", "3ae42780da50c4f5", "bc93575363eb3b58",
    "e8670dcf36bd0a9a", "63bad24d3266ae42", "f6ca14e52c5a5e0a", "30ddebe55c1eee0a", "1993569f013b245c",
    "548916b1a28cf243", "d63e16393b5ac923", "def352b98e2ef326", "76cdc2db90e9b452", "3122d99119257c13",
    "1993569f013b245c", "548916b1a28cf243", "d63e16393b5ac923", "def352b98e2ef326", "76cdc2db90e9b452",
    "3122d99119257c13", "0e6146439f0daaed", "e623b97913b932d0", "5a5b113ccf147aec", "f17778c715e1a860",
    "118526a005c59a8f", "dde5653a27123e3e", "baf043eec8b6e768", "1d5fa57be7766fdb", "d485703358d24a8e",
    "4e7cb5c9a9c35378", "40d821a83704c6a9", "c4e1c69b15747855", "e2c71f372f1bd6fd", "475ac677229ed601",
    "2637aff7cf0b2f0c", "e2c71f372f1bd6fd", "475ac677229ed601", "2637aff7cf0b2f0c", "96067acea56f210e",
    "e79b083eec9906fa", "cdd405ade2728031", "fd5936fd2f1f0209", "dc48b3740eeca145", "c66bc0cc0333221c",
    "334ae134f4bb1153", "a413dec3b0efb0f4", "e3da1a7950b14d59", "8cd25c9dcfb70efd", "ceddfec0cb032bd5",
    "d35c47abbef15525", "b1a749d07b81bbdb", "209953e68998ed68", "16311f22d3e1380a", "fc8c3a283a51f854",
    "3dcc23a552e9d8f8", "634c98895b87b23b", "3ae42780da50c4f5", "dc305f922de75332", "e8670dcf36bd0a9a",
    "63bad24d3266ae42", "fb1933523d21b6e8", "30ddebe55c1eee0a", "1993569f013b245c", "de473a473639b073",
    "d63e16393b5ac923", "def352b98e2ef326", "4d0681a8563e65bf", "3122d99119257c13", "1993569f013b245c",
    "de473a473639b073", "d63e16393b5ac923", "def352b98e2ef326", "4d0681a8563e65bf", "3122d99119257c13",
    "0e6146439f0daaed", "56c186783584a9dc", "5a5b113ccf147aec", "f17778c715e1a860", "a721444567cae539",
    "dde5653a27123e3e", "7b647919fa787c7d", "f9b1bca6a279365e", "8c64353a2512ad5f", "4ef10ee61628b605",
    "831997c439a46345", "d219fcb750115b9d", "e2c71f372f1bd6fd", "a7a2ae52ab6cf7bd", "2637aff7cf0b2f0c",
    "e2c71f372f1bd6fd", "a7a2ae52ab6cf7bd", "2637aff7cf0b2f0c", "638d093c600bc027", "39d75a32aa68e43f",
    "3ab7f850875c1639", "cd4ac951c1602082", "6f5950c4c64de586", "9407c77867c16463", "38fe106dc4793a68",
    "01c63d2d07f01c25", "232f9e5651f4d935", "ae5f9c25ba9f8dae", "53cbeb7d36f1a09f", "5d803c532efcabaf",
    "af1c98c98ee50af0", "64e9cb4e82a2a127", "51783bed0c04df54", "782dd7198b79084d", "a2ce2324ed0ff2a7",
    "5bfc99176355d604", "b2b0a56f026ddcff", "f5079e4006fdb86d", "c5e2ff6e7e80b3ec", "7a7b521bad464bf9",
    "b767090febf5dfde", "ea0ac3554e02c91a", "24c99128dfc18c49", "ba40d13d6990c720", "9c9b89db5d93de84",
    "251a0d538d037f57", "514bd115d63881d2", "421e1286e364ee05", "24c99128dfc18c49", "ba40d13d6990c720",
    "9c9b89db5d93de84", "251a0d538d037f57", "514bd115d63881d2", "421e1286e364ee05", "a9f38a01af453200",
    "46c7cabe36b1d277", "34458870d1705a87", "d63fed388b658662", "a636e4dc0327a6b3", "bac03dd7e329795d",
    "36204853d6ffa8a3", "6190338fc3ad89f5", "42cd53dfded23f0f", "5247c786cf96eed5", "c0f2325bce080653",
    "cb5cca124bdc7d1a", "e2c71f372f1bd6fd", "631460e6856718d4", "2637aff7cf0b2f0c", "e2c71f372f1bd6fd",
    "631460e6856718d4", "2637aff7cf0b2f0c", "03271ea8f839b633", "358bd63eb30f4746", "d7659555f9da2d10",
    "84c8cba6e9f449f3", "902184f83f1bc4e0", "62d988a1ad01664d", "12eba4278d49cb6a", "34693fee99eecb66",
    "868b1ce1c38ade0d", "6fa6662e0665fdff", "6b5bcd5a2efc9fce", "82158512814ec940", "2a73086b7b312df0",
    "0aa409b63ec673de", "ffb70a05bbb858b2", "03009e93da3a309a", "ad9537b9d3e7d177", "095ee98b402bd473",
    "681acee292d1cedf", "e8dcda7e1e0c5e78", "86f6108bbf3a0a95", "953223dfaf9d2139", "052a75b8739e43da",
    "6f8f14b8b4288372", "eecd1cb9817318f3", "3606619102d05bc9", "626c615ca64e23c7", "a2fae14e7bcb417b",
    "e2868eaa72c82743", "a4a338f1955812fb", "eecd1cb9817318f3", "3606619102d05bc9", "626c615ca64e23c7",
    "a2fae14e7bcb417b", "e2868eaa72c82743", "a4a338f1955812fb", "8310fff8d0121108", "a67453b72b46cd54",
    "9776598f2f7f2bd6", "090e92c8e0bcbd1f", "482669caf1dd820e", "3e1d15bedb5e983f", "0bde5431e532378a",
    "f23cd73e65a62617", "1c1419458271d070", "f99fed76a5fe22f2", "a82ab2ae1fa661ac", "c2ad7d2b76cc538c",
    "e2c71f372f1bd6fd", "e4c0ea3058426d1f", "2637aff7cf0b2f0c", "e2c71f372f1bd6fd", "e4c0ea3058426d1f",
    "2637aff7cf0b2f0c",
]


def text_digest(size, rotation, reflection, origin, typeface):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        polygons = k.text(TEXT, size, origin=origin, rotation=rotation, x_reflection=reflection, typeface=typeface)
    h = hashlib.sha256()
    for polygon in polygons:
        for ring in [polygon.vertices, *polygon.holes]:
            h.update(np.ascontiguousarray(ring, dtype=float).tobytes())
            h.update(b"|")
        h.update(b"#")
    return h.hexdigest()[:16]


@pytest.mark.parametrize("grid", GRIDS)
def test_text_keeps_its_recorded_points(restore_config, grid):
    restore_config.grid = grid
    found = [text_digest(*layout) for (case_grid, *layout) in CASES if case_grid == grid]
    assert found == [digest for case, digest in zip(CASES, RECORDED) if case[0] == grid]


def points(polygons):
    return [[np.asarray(ring) for ring in [polygon.vertices, *polygon.holes]] for polygon in polygons]


SIZES = (10, 3, -2, 7, 1000, 10, 4, 3, 25)  # more sizes than are kept between calls, some again


def test_text_integral_sizes_scale_the_unit_text_exactly():
    # At an integral size every point is the size times the point at size 1 (advances included),
    # reflection negating y and reversing the rings; texts alternating between sizes, reflections
    # and typefaces must not see each other's placements.
    origin = np.array([12.5, -3.0])
    for size in SIZES:
        for reflection in (False, True):
            for typeface in (0, 1):
                unit = points(k.text(TEXT, 1, typeface=typeface))
                found = points(k.text(TEXT, size, origin, x_reflection=reflection, typeface=typeface))
                assert len(found) == len(unit)
                for rings, unit_rings in zip(found, unit):
                    for ring, unit_ring in zip(rings, unit_rings):
                        expected = unit_ring * size
                        if reflection:
                            expected = expected[::-1] * [1, -1]
                        np.testing.assert_allclose(ring, expected + origin, rtol=0, atol=1e-9)


def test_text_threads_give_the_same_points():
    layouts = [(size, reflection, typeface) for size in SIZES for reflection in (False, True) for typeface in (0, 1)]

    def draw(order):
        return {layout: points(k.text(TEXT, layout[0], (1, 2), x_reflection=layout[1], typeface=layout[2]))
                for layout in order}

    here = draw(layouts)
    there = {}
    thread = threading.Thread(target=lambda: there.update(draw(layouts[::-1])))
    thread.start()
    thread.join()
    assert there.keys() == here.keys()
    for layout, rings in here.items():
        for a, b in zip(rings, there[layout]):
            assert all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("text, placed", [
    # The pen leaves the coordinate range before a glyph: an error, not a glyph where the pen
    # wrapped round to.
    ("\n" * 839000 + "A", None),
    (" " * 2100000 + "B", None),
    ("\t" * 600000 + "B", None),
    # Out of range with no glyph drawn there: the glyphs before stand, and a line start brings the
    # pen back.
    ("A" + "\n" * 839000, ((0, 2e7), (4.5e7, 8.5e7))),
    (" " * 2100000 + "\nB", ((0, -9e7), (4.5e7, -2.5e7))),
], ids=["lines", "spaces", "tabs", "lines after", "line start"])
def test_text_pen_out_of_the_coordinate_range(text, placed):
    if placed is None:
        with pytest.raises(RuntimeError, match="outside the coordinate range"):
            k.text(text, 1e8)
    else:
        (polygon,) = k.text(text, 1e8)
        assert np.allclose(polygon.bounds(), placed)
