"""Outside verification programs and their results: the process runner the extension's DRC and
LVS checks call, and the objects their results data become."""

import math
import os
import signal
import subprocess
import time

# The longest single wait: the operating system's wait calls take milliseconds in a C int, so a
# longer timeout is waited for in pieces of this length.
_LONGEST_WAIT = 86400.0


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _communicate(process, timeout):
    """The program's output once it has ended; subprocess.TimeoutExpired when `timeout` seconds
    pass first. An infinite timeout is none."""
    if timeout is None or math.isinf(timeout):
        return process.communicate()[0]
    deadline = time.monotonic() + timeout
    while True:
        remaining = max(deadline - time.monotonic(), 0.0)
        try:
            return process.communicate(timeout=min(remaining, _LONGEST_WAIT))[0]
        except subprocess.TimeoutExpired:
            if remaining <= _LONGEST_WAIT:
                raise


def _run_process(args, label, cwd, timeout, show_progress):
    """Runs the argument list as given (never through a shell) and returns (exit code, output),
    the output being stdout and stderr together, decoded as UTF-8 with replacement characters.
    When `timeout` seconds pass, the program and everything it started are killed and
    TimeoutError is raised. `label` names the run in that message; the progress line itself is
    written by the caller, so `show_progress` asks nothing of the runner."""
    process = subprocess.Popen(list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output = _communicate(process, timeout)
    except subprocess.TimeoutExpired:
        _kill_group(process)
        process.communicate()
        raise TimeoutError(f"{label} did not finish within {timeout:g} s.") from None
    except BaseException:
        _kill_group(process)
        process.wait()
        raise
    return process.returncode, output.decode("utf-8", "replace")


class _Results:
    """Results of one check as the engine reported them: `data` (the results data), `log` (the
    engine's output) and `exit_code` (0 when a kept database was only read)."""

    def __init__(self, data, log, exit_code):
        self.data = data
        self.log = log
        self.exit_code = exit_code

    @classmethod
    def _from_dump(cls, data, log, exit_code):
        return cls(data, log, exit_code)

    def _get(self, key, default):
        return self.data.get(key, default) if isinstance(self.data, dict) else default


class DRCResults(_Results):
    """Design-rule check results: rule categories, cells and one marker per violation."""

    @property
    def categories(self):
        return self._get("categories", [])

    @property
    def cells(self):
        return self._get("cells", [])

    @property
    def markers(self):
        return self._get("markers", [])

    @property
    def total(self):
        return self._get("total", len(self.markers))

    def __repr__(self):
        return f"DRCResults({len(self.markers)} markers in {len(self.categories)} categories)"


class LVSResults(_Results):
    """Layout-versus-schematic results: both netlists, the comparison of each circuit pair and
    the messages of the comparison and the extraction."""

    @property
    def layout(self):
        return self._get("layout", None)

    @property
    def schematic(self):
        return self._get("schematic", None)

    @property
    def comparisons(self):
        return self._get("comparisons", [])

    @property
    def messages(self):
        return self._get("messages", [])

    def __repr__(self):
        return f"LVSResults({len(self.comparisons)} circuit comparisons, exit code {self.exit_code})"
