"""The stored glyph table is generated from its drawings and meets every rule of the typefaces."""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import check_glyph_table as rules  # noqa: E402


def test_generated_table_and_source_are_up_to_date():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_glyph_table.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stored_table_meets_the_rules():
    table = json.loads((ROOT / "data" / "glyph_table.json").read_text())
    assert rules.check(table) == []


def test_checker_script_accepts_the_table():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "check_glyph_table.py"),
                          str(ROOT / "data" / "glyph_table.json")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
