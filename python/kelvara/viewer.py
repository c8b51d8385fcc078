"""Pictures of the viewer's packets: what `_ViewportScene.raster` and `_ViewportScene.query` return
as bytes, turned into numpy arrays a notebook can show, and PNG files written with zlib.

Example:
    >>> top = kr.Component("top")
    >>> _ = top.add((1, 0), kr.Rectangle((0, 0), (10, 5)))
    >>> scene = kr.extension._ViewportScene.from_component(top)
    >>> image = kr.viewer.raster_image(kr.viewer.scene_raster(scene, 64, 32))
    >>> image.shape, image.dtype.name
    ((32, 64, 4), 'uint8')
    >>> boxes = kr.viewer.query_boxes(scene.query(0, 0, 10, 5))
    >>> sorted(boxes)
    ['boxes', 'colors', 'flags', 'generation', 'origin', 'slots', 'sources', 'transforms']
"""

import struct
import zlib

import numpy

__all__ = ["raster_image", "query_boxes", "scene_raster", "png_bytes"]

_HEADER = struct.Struct("<4sHHHHIQQ")
_SECTION = struct.Struct("<IIQQ")
_RASTER_HEADER = struct.Struct("<4d10IQ")
_QUERY_HEADER = struct.Struct("<4I2d")
_RASTER_KIND, _QUERY_KIND = 3, 2
# The largest content size a raster request accepts, in pixels each way.
_MAX_CONTENT = 512
_RASTER_SECTION, _QUERY_SECTION = 11, 2
# Raster status values other than an image: nothing visible, or the bits of what stopped the walk.
_NOTHING_VISIBLE = 3
_STATUS_BITS = ((4, "the geometry limit"), (8, "the walk-step limit"), (0x10, "invalid data or refused memory"),
                (0x20, "the sample limit"))


def _sections(packet, kind):
    """The generation and {section ID: memoryview of its body} of a viewer packet of `kind`."""
    data = memoryview(packet).cast("B")
    if len(data) < _HEADER.size:
        raise ValueError(f"A viewer packet has at least {_HEADER.size} bytes; this one has {len(data)}.")
    magic, version, _, found_kind, _, count, generation, size = _HEADER.unpack_from(data, 0)
    if magic != b"QXLV" or version != 1:
        raise ValueError("The bytes are not a viewer packet of version 1.")
    if found_kind != kind:
        raise ValueError(f"The viewer packet is of kind {found_kind}, not {kind}.")
    if size != len(data):
        raise ValueError(f"The viewer packet states {size} bytes but holds {len(data)}.")
    if count > (size - _HEADER.size) // _SECTION.size:
        raise ValueError(f"The viewer packet's table of {count} sections does not fit in it.")
    sections = {}
    for index in range(count):
        section_id, _, offset, length = _SECTION.unpack_from(data, _HEADER.size + _SECTION.size * index)
        if offset > size or length > size - offset:
            raise ValueError(f"Section {section_id} of the viewer packet lies outside it.")
        sections[section_id] = data[offset:offset + length]
    return generation, sections


def raster_image(packet):
    """The image of a raster packet as an RGBA array of the requested content size.

    Args:
        packet (bytes): What `_ViewportScene.raster` returned.

    Returns:
        numpy.ndarray: uint8 array of shape (content_height, content_width, 4), row 0 at the top
        (largest y), as images are shown. A raster in which nothing is visible is fully transparent.

    Raises:
        ValueError: The bytes are not a raster packet, or the raster stopped on a limit or on bad
        data and carries no image (the message names why).
    """
    _, sections = _sections(packet, _RASTER_KIND)
    body = sections.get(_RASTER_SECTION)
    if body is None or len(body) < _RASTER_HEADER.size:
        raise ValueError("The raster packet holds no raster section.")
    fields = _RASTER_HEADER.unpack_from(body, 0)
    width, height, stride = fields[4:7]
    content_width, content_height, status = fields[10], fields[11], fields[13]
    if not (1 <= content_width <= _MAX_CONTENT and 1 <= content_height <= _MAX_CONTENT) or \
            (width, height) != (content_width + 2, content_height + 2):
        raise ValueError("The raster section's header does not describe a raster image.")
    if status == _NOTHING_VISIBLE:
        return numpy.zeros((content_height, content_width, 4), numpy.uint8)
    if status != 1:
        reasons = [text for bit, text in _STATUS_BITS if status & bit] or [f"status {status}"]
        raise ValueError(f"The raster stopped on {' and '.join(reasons)} and holds no image.")
    if stride != 4 * width or len(body) != _RASTER_HEADER.size + stride * height:
        raise ValueError("The raster section's image does not match its header.")
    # Rows come bottom first, with a ring of one pixel around the requested content box.
    pixels = numpy.frombuffer(body, numpy.uint8, stride * height, _RASTER_HEADER.size)
    return pixels.reshape(height, width, 4)[-2:0:-1, 1:-1].copy()


def query_boxes(packet):
    """The placed geometry and proxy boxes of a level-of-detail query packet as numpy arrays.

    Args:
        packet (bytes): What `_ViewportScene.query` returned.

    Returns:
        dict: "generation" (int) and "origin" ((x, y) of the query box's lower left corner), the
        geometry instances as "slots" (uint32, n: the geometry slot of each instance) and
        "transforms" (float64, n x 6: m00, m10, m01, m11, tx, ty; the translation is where the
        centre of the slot's cell lands, in world coordinates), and the proxy boxes drawn in place
        of cells too small or too many to draw, as "boxes" (float64, p x 4: x0, y0, x1, y1 in
        world coordinates),
        "colors" (float32, p x 4: red, green, blue, alpha from 0 to 1), "sources" (uint32, p: the
        cell each box stands for) and "flags" (uint32, p). Coordinates travel as float32
        relative to the origin.

    Raises:
        ValueError: The bytes are not a query packet.
    """
    generation, sections = _sections(packet, _QUERY_KIND)
    body = sections.get(_QUERY_SECTION)
    if body is None or len(body) < _QUERY_HEADER.size:
        raise ValueError("The query packet holds no result section.")
    _, slot_count, box_count, _, ox, oy = _QUERY_HEADER.unpack_from(body, 0)
    at = _QUERY_HEADER.size
    if slot_count > (len(body) - at) // 8:
        raise ValueError("The query result section is shorter than its slot table.")
    table = numpy.frombuffer(body, "<u4", 2 * slot_count, at).reshape(slot_count, 2)
    at += 8 * slot_count
    instance_count = int(table[:, 1].sum(dtype=numpy.uint64))
    if len(body) != at + 24 * instance_count + 40 * box_count:
        raise ValueError("The query result section's length does not match its counts.")
    transforms = numpy.frombuffer(body, "<f4", 6 * instance_count, at).reshape(instance_count, 6).astype(float)
    transforms[:, 4] += ox
    transforms[:, 5] += oy
    at += 24 * instance_count
    records = numpy.frombuffer(body, numpy.dtype([("source", "<u4"), ("flag", "<u4"), ("box", "<f4", 4),
                                                  ("color", "<f4", 4)]), box_count, at)
    boxes = records["box"].astype(float)
    boxes[:, 2:] += boxes[:, :2]
    boxes += (ox, oy, ox, oy)
    return {
        "generation": generation,
        "origin": (ox, oy),
        "slots": numpy.repeat(table[:, 0], table[:, 1].astype(numpy.intp)),
        "transforms": transforms,
        "boxes": boxes,
        "colors": records["color"].copy(),
        "sources": records["source"].copy(),
        "flags": records["flag"].copy(),
    }


def scene_raster(scene, width=512, height=None, *, display_mode="filled", bounds=None):
    """The raster packet of a whole scene (or of `bounds`) at `width` x `height` pixels.

    Args:
        scene (_ViewportScene): The scene to draw.
        width (int): Image width in pixels (1 to 512).
        height (int): Image height in pixels (1 to 512); by default as many as keep the aspect
          ratio of the drawn box, at most 512.
        display_mode (str): "filled", "outline" or "hatched".
        bounds: ((x0, y0), (x1, y1)) to draw; the scene's bounds by default.

    Returns:
        bytes: The packet, for `raster_image`. The drawn box is widened in x or y so that its
        pixels are square and the picture is centred in the image.
    """
    (x0, y0), (x1, y1) = scene.metadata()["bounds"] if bounds is None else bounds
    span_x, span_y = max(x1 - x0, 1e-3), max(y1 - y0, 1e-3)
    if height is None:
        height = max(1, min(512, round(width * span_y / span_x)))
    scale = max(span_x / width, span_y / height)
    cx, cy = 0.5 * (x0 + x1), 0.5 * (y0 + y1)
    half_x, half_y = 0.5 * scale * width, 0.5 * scale * height
    return scene.raster(cx - half_x, cy - half_y, cx + half_x, cy + half_y, generation=0, content_width=width,
                        content_height=height, viewport_width=width, viewport_height=height, viewport_pixel_x=0,
                        viewport_pixel_y=0, effective_dpr=1.0, display_mode=display_mode, max_depth=64,
                        hidden_layers=None)


def png_bytes(image):
    """An RGBA image (uint8 array of height x width x 4, row 0 at the top) as PNG file bytes."""
    image = numpy.ascontiguousarray(image, numpy.uint8)
    if image.ndim != 3 or image.shape[2] != 4 or not image.shape[0] or not image.shape[1]:
        raise ValueError("A PNG image is a non-empty uint8 array of height x width x 4 (RGBA).")
    height, width = image.shape[:2]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    # Each row starts with filter type 0 (none).
    rows = numpy.concatenate([numpy.zeros((height, 1), numpy.uint8), image.reshape(height, 4 * width)], axis=1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))


def _scene_png(scene):
    """The picture of a whole scene that notebooks show (`_ViewportScene._repr_png_`)."""
    return png_bytes(raster_image(scene_raster(scene)))
