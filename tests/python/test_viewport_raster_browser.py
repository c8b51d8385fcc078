"""A raster packet decoded in a real browser: a small page of our own reads the packet with DataView
(little-endian, unaligned), draws its image into a canvas in headless Chromium and reads the canvas
back; the pixels must equal the packet's."""

import base64
import os
import shutil
import struct

import pytest
import zentrel

from kelvara import extension as ext
from viewport_packets import decode_raster

playwright_api = pytest.importorskip("playwright.sync_api")

pytestmark = pytest.mark.filterwarnings("ignore:Setting default technology")

PAGE = """
<html><body><canvas id="view"></canvas><script>
function drawRaster(encoded) {
  const bytes = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));
  // Start one byte in, so every read below is unaligned.
  const shifted = new Uint8Array(bytes.length + 1);
  shifted.set(bytes, 1);
  const view = new DataView(shifted.buffer, 1);
  const magic = String.fromCharCode(...shifted.subarray(1, 5));
  const kind = view.getUint16(8, true);
  const sectionId = view.getUint32(32, true);
  const bodyOffset = Number(view.getBigUint64(40, true));
  const width = view.getUint32(bodyOffset + 32, true);
  const height = view.getUint32(bodyOffset + 36, true);
  const stride = view.getUint32(bodyOffset + 40, true);
  const status = view.getUint32(bodyOffset + 68, true);
  const canvas = document.getElementById("view");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  const image = context.createImageData(width, height);
  // Row 0 of the packet is the lowest; canvas row 0 is the top.
  for (let row = 0; row < height; ++row)
    for (let k = 0; k < stride; ++k)
      image.data[(height - 1 - row) * stride + k] = view.getUint8(bodyOffset + 80 + row * stride + k);
  context.putImageData(image, 0, 0);
  const back = context.getImageData(0, 0, width, height).data;
  return {magic, kind, sectionId, width, height, status, pixels: Array.from(back)};
}
function readContainer(encoded) {
  const bytes = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));
  const shifted = new Uint8Array(bytes.length + 3);
  shifted.set(bytes, 3);
  const view = new DataView(shifted.buffer, 3);
  const count = view.getUint32(12, true);
  const sections = [];
  for (let k = 0; k < count; ++k) {
    const entry = 32 + 24 * k;
    sections.push([view.getUint32(entry, true), Number(view.getBigUint64(entry + 8, true)),
                   Number(view.getBigUint64(entry + 16, true))]);
  }
  return {kind: view.getUint16(8, true), flags: view.getUint16(10, true),
          generation: view.getBigUint64(16, true).toString(), size: Number(view.getBigUint64(24, true)),
          sections};
}
</script></body></html>
"""


def browser_path():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


@pytest.mark.skipif(browser_path() is None, reason="Debian chromium is not installed")
def test_canvas_pixels_read_back_equal_the_packet():
    top = ext.Component("top")
    top.add((1, 0), ext.Rectangle((0, 0), (10, 10)), ext.Circle(4, (14, 14)))
    top.add((2, 0), ext.Polygon([(2, 12), (9, 15), (4, 19)]))
    specs = {"a": ext.LayerSpec((1, 0), "a", (200, 100, 50, 255), "solid"),
             "b": ext.LayerSpec((2, 0), "b", (20, 180, 220, 255), "solid")}
    scene = ext._ViewportScene.from_component(
        top, ext.Technology("T", "1", specs, [], {}, zentrel.Medium(permittivity=1.0)))
    packet = scene.raster(0.0, 0.0, 20.0, 20.0, generation=3, content_width=20, content_height=20,
                          viewport_width=20, viewport_height=20, viewport_pixel_x=0, viewport_pixel_y=0,
                          effective_dpr=1.0, display_mode="filled", max_depth=0, hidden_layers=None)
    query = scene.query(0.0, 0.0, 20.0, 20.0, viewport_width=20, viewport_height=20, generation=2 ** 64 - 2)
    header, image = decode_raster(packet)
    assert header["status"] == 1
    # Opaque colours only: a canvas stores premultiplied alpha, which would round translucent pixels.
    opaque = image.copy()
    opaque[..., 3] = 255
    body_start = len(packet) - image.size
    packet = packet[:body_start] + opaque.tobytes()
    with playwright_api.sync_playwright() as driver:
        # The browser is an outside program: it runs without the sanitizer runtime that the
        # sanitizer suite preloads into this interpreter.
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        browser = driver.chromium.launch(executable_path=browser_path(), args=["--no-sandbox"], env=environment)
        try:
            page = browser.new_page()
            page.set_content(PAGE)
            result = page.evaluate("drawRaster", base64.b64encode(packet).decode("ascii"))
            containers = [page.evaluate("readContainer", base64.b64encode(p).decode("ascii"))
                          for p in (query, packet)]
        finally:
            browser.close()
    assert (result["magic"], result["kind"], result["sectionId"], result["status"]) == ("QXLV", 3, 11, 1)
    assert (result["width"], result["height"]) == (22, 22)
    assert result["pixels"] == opaque[::-1].reshape(-1).tolist()
    # The container of a query and of a raster packet, read in the browser, as the packets hold it.
    for read, raw in zip(containers, (query, packet)):
        kind, flags, count, generation, size = struct.unpack_from("<8xHHIQQ", raw, 0)
        entries = [list(struct.unpack_from("<I4xQQ", raw, 32 + 24 * k)) for k in range(count)]
        assert read == {"kind": kind, "flags": flags, "generation": str(generation), "size": size,
                        "sections": entries}
    assert [c["kind"] for c in containers] == [2, 3]
    assert containers[0]["generation"] == str(2 ** 64 - 2)
