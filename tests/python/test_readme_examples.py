"""The README's code blocks run as a user copies them, each in a fresh folder."""

import contextlib
import io
import os
import pathlib
import re
import sys

import pytest
from kelvara import extension

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
LAUNCHER = pathlib.Path(__file__).resolve().parents[1] / "tools" / "klayout_launcher.py"
SECTIONS = ("Layout", "Files", "Circuits", "Time domain", "Routing", "Verification", "Viewer")


def readme_blocks():
    """{section heading: code of its python block} of the README's "Using it" part."""
    text = README.read_text(encoding="utf-8")
    blocks = {}
    for heading, body in re.findall(r"^### (.+?)\n(.*?)(?=^##)", text + "\n##", re.M | re.S):
        code = re.findall(r"^```python\n(.*?)^```$", body, re.M | re.S)
        if code:
            blocks[heading] = "".join(code)
    return blocks


BLOCKS = readme_blocks()


def test_every_capability_has_a_block():
    assert tuple(BLOCKS) == SECTIONS


@pytest.fixture
def klayout_program(tmp_path, restore_config):
    """The suite's KLayout (Debian's runset engine joined to the PyPI module) as the configured one."""
    pytest.importorskip("pya", reason="the PyPI klayout module runs the dump macros")
    if not os.path.isfile("/usr/bin/klayout"):
        pytest.skip("Debian's klayout package is not installed")
    program = tmp_path / "bin" / "klayout"
    program.parent.mkdir()
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{LAUNCHER}" "$@"\n')
    program.chmod(0o755)
    saved = extension.config.klayout_executable
    extension.config.klayout_executable = str(program)
    yield
    extension.config.klayout_executable = saved


@pytest.mark.filterwarnings("ignore:Setting default technology")
@pytest.mark.parametrize("section", SECTIONS)
def test_readme_block_runs(section, tmp_path, monkeypatch, request, restore_config, registry):
    if section == "Verification":
        request.getfixturevalue("klayout_program")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(BLOCKS[section], f"README {section}", "exec"), {"__name__": "__readme__"})
    assert printed.getvalue().strip()
