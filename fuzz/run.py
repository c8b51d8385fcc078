"""Runs every fuzz harness for a set time and keeps what it finds.

Usage: python fuzz/run.py BUILD_DIR SECONDS [HARNESS ...]

Each libFuzzer harness (BUILD_DIR/fuzz_<name>) and each atheris harness (fuzz/python/<name>.py)
runs for SECONDS on its working corpus fuzz/corpus/<name> (new inputs land there), reading the
seeds in fuzz/seeds/<name>. An input that crashes, hangs (over 10 s) or needs more than 1 GB is
kept in fuzz/regressions/<name>, which the normal tests replay, and later inputs of a fault
already kept go to BUILD_DIR/fuzz-repeats/<name>; the run then goes on with the time left. The
saved regressions are never fed back to the fuzzer: a fault kept before (still unmended, or slow
by nature) would otherwise fire again at every restart and end the run. The last lines give the
executions per harness and what was found.

The atheris harnesses load the extension module of the fuzz build (BUILD_DIR/module, made by
`make fuzz-build` with coverage instrumentation and the sanitizers) under the sanitizer runtime
atheris ships, so that the fuzzer follows the native code and memory faults in it are reported
with the input. Without that module they load the package's own extension, guided only by the
harness's Python code, and the runner says so.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
NATIVE = ["kvx_stream", "kvx6_stream", "store_document", "path_outline", "mask_expression", "boolean", "offset", "heal", "intersection_test", "gdsii_reader", "oasis_reader", "viewport_layout_stream", "viewport_sidecar", "viewport_direct_field", "touchstone_reader", "kvx6_shapes", "time_records", "time_domain_model_records", "verification_results", "calibre_results_database"]
PYTHON = sorted(p.stem for p in (HERE / "python").glob("py_*.py"))
# Python harnesses that read what a native harness reads start from its seeds.
SEEDS_OF = {"py_load_kvx": "kvx_stream", "py_import_store": "store_document",
            "py_calibre_database": "calibre_results_database", "py_drc_results_json": "verification_results"}
FLAGS = ["-timeout=10", "-rss_limit_mb=1024", "-malloc_limit_mb=1024", "-max_len=65536", "-print_final_stats=1"]
# Restarts that only find a fault already kept before the harness is left for this run.
MAX_REPEATS = 5
ARTIFACT = re.compile(r"^(crash|timeout|oom|leak|slow-unit)-")


def folders(name):
    """The working corpus and the read-only seed folders; saved regressions are left out."""
    corpus = HERE / "corpus" / name
    corpus.mkdir(parents=True, exist_ok=True)
    extra = [HERE / "seeds" / SEEDS_OF.get(name, name)]
    return corpus, [str(p) for p in extra if p.is_dir()]


def instrumented(build):
    """The fuzz build's extension folder and atheris's sanitizer runtime, or why they are not used.

    Returns (module folder, runtime, None) when both exist, else (None, None, reason)."""
    import atheris

    module = Path(build).resolve() / "module"
    runtime = Path(atheris.path()) / "asan_with_fuzzer.so"
    if not any(module.glob("extension*.so")):
        return None, None, f"no instrumented extension in {module} (make fuzz-build)"
    if not runtime.is_file():
        return None, None, f"atheris ships no {runtime.name}"
    return module, runtime, None


def command(build, name):
    if name in NATIVE:
        return [str(Path(build) / f"fuzz_{name}")], dict(os.environ)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    module, runtime, _ = instrumented(build)
    if module:
        # The package takes its extension from the fuzz build's folder first. The interpreter
        # leaves much of its own memory unfreed at exit, so leaks are not looked for; the limits
        # of time and memory are the FLAGS every harness gets.
        env["KELVARA_EXTENSION_DIR"] = str(module)
        env["LD_PRELOAD"] = " ".join(filter(None, [str(runtime), env.get("LD_PRELOAD")]))
        env["ASAN_OPTIONS"] = ":".join(filter(None, ["detect_leaks=0", env.get("ASAN_OPTIONS")]))
        env["UBSAN_OPTIONS"] = ":".join(
            filter(None, ["print_stacktrace=1:halt_on_error=1", env.get("UBSAN_OPTIONS")]))
    return [sys.executable, str(HERE / "python" / f"{name}.py")], env


def run(build, name, seconds, log):
    """Fuzzes one harness; returns (executions, saved regression files)."""
    corpus, extra = folders(name)
    program, env = command(build, name)
    executions, saved = 0, []
    kinds, repeats = set(), 0
    deadline = time.monotonic() + seconds
    artifacts = Path(tempfile.mkdtemp(prefix=f"kelvara_fuzz_{name}_"))
    try:
        while True:
            left = int(deadline - time.monotonic())
            if left < 1:
                break
            arguments = program + FLAGS + [f"-max_total_time={left}", f"-artifact_prefix={artifacts}/",
                                           str(corpus)] + extra
            output = artifacts / "output.txt"
            with open(output, "w") as out:
                try:
                    subprocess.run(arguments, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=ROOT,
                                   timeout=left + 120)
                except subprocess.TimeoutExpired:
                    # A harness stuck in native code outlives its own timeout: it has been killed,
                    # and the input it wrote is kept like any other.
                    pass
            text = output.read_text(errors="replace")
            output.unlink()
            with open(log, "a") as out:
                out.write(f"$ {' '.join(arguments)}\n{text}")
            counts = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
            if counts:
                executions += int(counts[-1])
            else:
                runs = re.findall(r"^#(\d+)\s", text, re.M)
                executions += int(runs[-1]) if runs else 0
            found = [p for p in artifacts.iterdir() if ARTIFACT.match(p.name)]
            if not found:
                break
            # One input per distinct fault (its summary line names the kind and the place).
            summary = re.findall(r"^SUMMARY: .*$|^==\d+== ERROR: libFuzzer: \S+", text, re.M)
            kind = summary[-1] if summary else found[0].name.split("-")[0]
            if kind in kinds:
                # A repeat may still be another fault where the summary names no place (timeouts,
                # memory): it is kept aside in the build folder, for a look, not as a regression.
                repeats += 1
                aside = Path(build) / "fuzz-repeats" / name
                aside.mkdir(parents=True, exist_ok=True)
                for path in found:
                    shutil.move(str(path), str(aside / path.name))
                if repeats >= MAX_REPEATS:
                    break
                continue
            kinds.add(kind)
            for path in found:
                target = HERE / "regressions" / name / path.name
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.move(str(path), str(target))
                saved.append(target)
    finally:
        shutil.rmtree(artifacts, ignore_errors=True)
    return executions, saved


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, seconds = sys.argv[1], int(sys.argv[2])
    wanted = sys.argv[3:] or NATIVE + PYTHON
    logs = Path(build) / "fuzz-logs"
    logs.mkdir(parents=True, exist_ok=True)
    try:
        import atheris  # noqa: F401
        have_atheris = True
    except ImportError:
        have_atheris = False
    if have_atheris and any(name in PYTHON for name in wanted):
        module, _, reason = instrumented(build)
        print(f"Python harnesses load the instrumented extension in {module}" if module else
              f"Python harnesses load the uninstrumented extension: {reason}", flush=True)
    results = []
    for name in wanted:
        if name in PYTHON and not have_atheris:
            results.append((name, None, []))
            continue
        log = logs / f"{name}.log"
        log.write_text("")
        print(f"fuzzing {name} for {seconds} s (log: {log})", flush=True)
        results.append((name,) + run(build, name, seconds, log))
    print("\nharness               executions  new regression inputs")
    for name, executions, saved in results:
        if executions is None:
            print(f"{name:20}  skipped (atheris is not installed)")
            continue
        print(f"{name:20}  {executions:10}  {len(saved)}")
        for path in saved:
            print(f"    {path.relative_to(ROOT)}")
    if any(saved for _, _, saved in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
