"""kelvara.viewer: raster packets as images (top-down, the requested size), query packets as arrays,
PNG bytes checked by an independent reading of the format, and the PNG a scene shows in notebooks."""

import struct
import zlib

import numpy as np
import pytest

import kelvara
from kelvara import extension as ext
from kelvara import viewer
from viewport_packets import decode_raster

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

Scene = ext._ViewportScene


def l_shape_scene():
    """An L of two rectangles: the image is neither symmetric in x nor in y."""
    top = ext.Component("top")
    top.add((1, 0), ext.Rectangle((0, 0), (20, 4)), ext.Rectangle((0, 4), (4, 12)))
    return Scene.from_component(top)


def raster(scene, width, height, window=(0.0, 0.0, 20.0, 12.0), mode="filled"):
    return scene.raster(*window, generation=3, content_width=width, content_height=height, viewport_width=width,
                        viewport_height=height, viewport_pixel_x=0, viewport_pixel_y=0, effective_dpr=1.0,
                        display_mode=mode, max_depth=0, hidden_layers=None)


def read_png(data):
    """(width, height, RGBA rows top-down) of PNG bytes, each chunk's CRC checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, []
    while at < len(data):
        (length,) = struct.unpack_from(">I", data, at)
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        assert struct.unpack_from(">I", data, at + 8 + length)[0] == zlib.crc32(kind + body)
        chunks.append((kind, body))
        at += 12 + length
    assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, compression, filtering, interlace) == (8, 6, 0, 0, 0)
    rows = np.frombuffer(zlib.decompress(chunks[1][1]), np.uint8).reshape(height, 1 + 4 * width)
    assert not rows[:, 0].any()
    return width, height, rows[:, 1:].reshape(height, width, 4)


@pytest.mark.parametrize("width, height, mode", [(20, 12, "filled"), (40, 24, "outline"), (7, 3, "hatched"),
                                                 (1, 1, "filled")])
def test_the_image_is_the_content_box_top_down(width, height, mode):
    packet = raster(l_shape_scene(), width, height, mode=mode)
    header, bottom_up = decode_raster(packet)
    image = viewer.raster_image(packet)
    assert image.shape == (height, width, 4) and image.dtype == np.uint8
    np.testing.assert_array_equal(image, bottom_up[1:-1, 1:-1][::-1])


def test_top_down_rows_put_the_upright_bar_at_the_top_left():
    image = viewer.raster_image(raster(l_shape_scene(), 20, 12))
    drawn = image[..., 3] > 0
    assert drawn[0, 1] and not drawn[0, 18]     # the upright bar reaches the top row at the left only
    assert drawn[11, 1] and drawn[11, 18]       # the foot spans the bottom row


def test_nothing_visible_is_a_transparent_image_of_the_requested_size():
    image = viewer.raster_image(raster(l_shape_scene(), 9, 5, window=(100.0, 100.0, 120.0, 112.0)))
    assert image.shape == (5, 9, 4) and not image.any()


def with_status(packet, status):
    """The header-only form of a raster packet, with the given status."""
    body = bytearray(packet[56:56 + 80])
    body[68:72] = struct.pack("<I", status)
    head = bytearray(packet[:56])
    head[24:32] = struct.pack("<Q", 56 + 80)
    head[48:56] = struct.pack("<Q", 80)
    return bytes(head + body)


@pytest.mark.parametrize("status, reason", [(4, "the geometry limit"), (8, "the walk-step limit"),
                                            (0x10, "invalid data or refused memory"),
                                            (0x24, "the geometry limit and the sample limit")])
def test_a_stopped_raster_names_why_it_has_no_image(status, reason):
    packet = with_status(raster(l_shape_scene(), 4, 4), status)
    with pytest.raises(ValueError, match=f"^The raster stopped on {reason} and holds no image.$"):
        viewer.raster_image(packet)


def corrupted(change):
    packet = bytearray(raster(l_shape_scene(), 4, 4))
    change(packet)
    return bytes(packet)


@pytest.mark.parametrize("packet, message", [
    (b"", "at least 32 bytes"),
    (corrupted(lambda p: p.__setitem__(slice(0, 4), b"XXXX")), "not a viewer packet"),
    (corrupted(lambda p: p.__delitem__(slice(-1, None))), r"states (\d+) bytes but holds (?!\1)"),
    (corrupted(lambda p: p.__setitem__(slice(40, 48), struct.pack("<Q", 2 ** 63))), "lies outside it"),
    (corrupted(lambda p: p.__setitem__(slice(12, 16), struct.pack("<I", 2 ** 31))),
     "table of 2147483648 sections"),
    (corrupted(lambda p: p.__setitem__(slice(56 + 36, 56 + 40), struct.pack("<I", 5))), "does not describe"),
    (corrupted(lambda p: p.__setitem__(slice(56 + 40, 56 + 44), struct.pack("<I", 20))), "does not match"),
    # Nothing visible, in a header claiming a huge content box: refused, not allocated.
    (with_status(corrupted(lambda p: p.__setitem__(slice(56 + 56, 56 + 64), struct.pack("<II", 2 ** 31, 2 ** 31))),
                 3), "does not describe"),
    (corrupted(lambda p: p.__setitem__(slice(8, 10), struct.pack("<H", 2))), "of kind 2, not 3"),
])
def test_malformed_raster_packets_are_refused(packet, message):
    with pytest.raises(ValueError, match=message):
        viewer.raster_image(packet)


def lattice_scene():
    leaf = ext.Component("leaf").add((1, 0), ext.Rectangle((0, 0), (1, 1)))
    top = ext.Component("top").add(ext.Reference(leaf, (0, 0), columns=10, rows=10, spacing=(10, 10)))
    return Scene.from_component(top)


def test_query_instances_are_placed_in_world_coordinates():
    decoded = viewer.query_boxes(lattice_scene().query(-3, -2, 100, 100, generation=9))
    assert decoded["generation"] == 9 and decoded["origin"] == (-3.0, -2.0)
    assert decoded["slots"].shape == (100,) and len(set(decoded["slots"].tolist())) == 1
    transforms = decoded["transforms"]
    np.testing.assert_array_equal(transforms[:, :4], np.tile([1.0, 0.0, 0.0, 1.0], (100, 1)))
    # Each instance places the leaf's centre (0.5, 0.5) at its lattice position.
    expected = sorted((10 * i + 0.5, 10 * j + 0.5) for i in range(10) for j in range(10))
    assert sorted(map(tuple, transforms[:, 4:].tolist())) == expected
    assert decoded["boxes"].shape == (0, 4) and decoded["colors"].shape == (0, 4)


def test_query_proxy_boxes_are_world_boxes_with_their_colours():
    decoded = viewer.query_boxes(lattice_scene().query(0, 0, 100, 100, max_instances=0))
    assert decoded["transforms"].shape == (0, 6)
    np.testing.assert_array_equal(decoded["boxes"], [[0.0, 0.0, 91.0, 91.0]])
    assert decoded["sources"].tolist() == [1] and decoded["flags"].tolist() == [1]
    assert decoded["colors"].shape == (1, 4) and ((decoded["colors"] >= 0) & (decoded["colors"] <= 1)).all()


@pytest.mark.parametrize("packet, message", [
    (lambda: raster(l_shape_scene(), 4, 4), "of kind 3, not 2"),
    (lambda: lattice_scene().query(0, 0, 100, 100)[:-24], "states"),
])
def test_malformed_query_packets_are_refused(packet, message):
    with pytest.raises(ValueError, match=message):
        viewer.query_boxes(packet())


@pytest.mark.parametrize("shape", [(1, 1, 4), (3, 5, 4), (64, 17, 4)])
def test_png_bytes_read_back_exactly(shape):
    image = np.random.default_rng(len(shape) * shape[0]).integers(0, 256, shape, dtype=np.uint8)
    width, height, pixels = read_png(viewer.png_bytes(image))
    assert (height, width) == shape[:2]
    np.testing.assert_array_equal(pixels, image)


@pytest.mark.parametrize("image", [np.zeros((0, 3, 4)), np.zeros((2, 2, 3)), np.zeros((4, 4))])
def test_png_bytes_refuse_what_is_not_an_rgba_image(image):
    with pytest.raises(ValueError, match="non-empty uint8 array of height x width x 4"):
        viewer.png_bytes(image)


def test_a_scene_shows_itself_in_notebooks_as_a_png_of_the_whole_layout():
    scene = l_shape_scene()
    width, height, pixels = read_png(scene._repr_png_())
    # 512 pixels wide, as high as the layout's aspect ratio asks (20 x 12).
    assert (width, height) == (512, round(512 * 12 / 20))
    np.testing.assert_array_equal(pixels, viewer.raster_image(viewer.scene_raster(scene)))
    assert pixels[..., 3].any()


def test_the_package_exports_the_decoder():
    assert kelvara.viewer is viewer and viewer.__all__ == ["raster_image", "query_boxes", "scene_raster",
                                                           "png_bytes"]
