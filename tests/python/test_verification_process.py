import os
import sys
import time

import pytest

from kelvara import verification


def test_run_process_returns_code_and_merged_output(tmp_path):
    script = tmp_path / "tool.py"
    script.write_text(
        "import os, sys\n"
        "sys.stdout.buffer.write(b'out \\xff\\n'); sys.stdout.flush()\n"
        "sys.stderr.write('err ' + os.getcwd() + '\\n')\n"
        "sys.exit(3)\n")
    code, text = verification._run_process([sys.executable, str(script)], "Tool", str(tmp_path), None,
                                           False)
    assert code == 3
    assert text == f"out \ufffd\nerr {tmp_path}\n"


def test_run_process_passes_arguments_as_given(tmp_path):
    script = tmp_path / "echo.py"
    script.write_text("import sys; print(repr(sys.argv[1:]))\n")
    args = [sys.executable, str(script), "-rd", "name=a b; rm -rf $HOME", "$(x)"]
    code, text = verification._run_process(args, "Tool", None, 10.0, True)
    assert code == 0
    assert text == repr(args[2:]) + "\n"


def test_run_process_timeout_kills_the_process_group(tmp_path):
    pid_file = tmp_path / "child.pid"
    script = tmp_path / "slow.py"
    script.write_text(
        "import subprocess, sys, time\n"
        f"child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
        f"open({str(pid_file)!r}, 'w').write(str(child.pid))\n"
        "time.sleep(60)\n")
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        verification._run_process([sys.executable, str(script)], "KLayout DRC", None, 1.0, False)
    assert time.monotonic() - start < 15
    child = int(pid_file.read_text())
    for _ in range(100):
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            break
        # A killed child of an ended parent may linger as a zombie until it is reaped.
        with open(f"/proc/{child}/stat") as stat:
            if stat.read().split(")")[-1].split()[0] == "Z":
                break
        time.sleep(0.05)
    else:
        pytest.fail("the child of the timed-out program is still running")


def test_results_keep_what_they_are_given():
    data = {"categories": [{"name": "W", "description": "width"}], "cells": [], "markers": [{"kind": "edge"}],
            "total": 4}
    drc = verification.DRCResults._from_dump(data, "log text", 0)
    assert (drc.data, drc.log, drc.exit_code) == (data, "log text", 0)
    assert (drc.categories, drc.markers, drc.total) == (data["categories"], data["markers"], 4)
    lvs = verification.LVSResults._from_dump({"comparisons": [{"status": "nomatch"}]}, "", 1)
    assert lvs.exit_code == 1 and lvs.comparisons == [{"status": "nomatch"}] and lvs.layout is None


@pytest.mark.parametrize("timeout", [float("inf"), 1e300, 3e6])
def test_run_process_waits_through_timeouts_longer_than_one_wait(timeout):
    code, text = verification._run_process([sys.executable, "-c", "print('done')"], "Tool", None, timeout, False)
    assert (code, text) == (0, "done\n")


def test_run_process_waits_in_pieces_until_the_timeout(monkeypatch, tmp_path):
    monkeypatch.setattr(verification, "_LONGEST_WAIT", 0.2)
    code, text = verification._run_process([sys.executable, "-c", "import time; time.sleep(0.7); print('late')"],
                                           "Tool", None, 30.0, False)
    assert (code, text) == (0, "late\n")
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        verification._run_process([sys.executable, "-c", "import time; time.sleep(30)"], "Tool", None, 0.7, False)
    assert time.monotonic() - start < 10
