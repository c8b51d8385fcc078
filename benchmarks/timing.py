"""Timing and memory measures shared by the benchmarks: the best of several runs, in seconds, and
the growth of the peak resident size over a piece of work, in bytes."""

import os
import time


def best_of(function, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def proc_size(path, field):
    """The size a line "field: N kB" of the /proc file at `path` gives, in bytes, or None where
    there is none."""
    try:
        with open(path) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def memory_status(field):
    """A size of /proc/self/status in bytes ("VmRSS" the resident size now, "VmHWM" its peak so
    far), or None where there is none."""
    return proc_size("/proc/self/status", field)


def available_memory():
    """Bytes of memory available to new work (Linux's estimate; the free pages elsewhere), or None."""
    available = proc_size("/proc/meminfo", "MemAvailable")
    if available is not None:
        return available
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def start_peak():
    """Starts the peak resident size afresh at the resident size now, and returns that size.

    Linux keeps a process's peak (VmHWM) until "5" is written to its clear_refs. Without the reset,
    memory freed before the measured work (the work's inputs being made, say) hides the work's own
    growth under the earlier peak, and ru_maxrss even starts from the parent's peak at the fork."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    return memory_status("VmRSS") or 0


def peak_growth(start):
    """The growth of the peak resident size since `start_peak` returned `start`, in bytes."""
    return max((memory_status("VmHWM") or 0) - start, 0)
