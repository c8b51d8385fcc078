#!/usr/bin/env python3
"""Test-only stand-in for a KLayout executable (named as `klayout_executable` by the tests).

The Debian package runs DRC and LVS runsets headless but is older than the version kelvara
requires; the PyPI module is recent but has no runset interpreters. This launcher joins the two:

- "-b -v" answers with the PyPI module's version;
- "-b -r <macro>.py -rd name=value ..." runs the Python macro with the PyPI module's `pya`, with
  the "-rd" values as global variables, as KLayout does;
- every other command line (runsets) goes unchanged to the Debian program.
"""
import os
import runpy
import sys

DEBIAN_KLAYOUT = os.environ.get("KELVARA_TEST_DEBIAN_KLAYOUT", "/usr/bin/klayout")


def macro_globals(arguments):
    values = {}
    for flag, value in zip(arguments, arguments[1:]):
        if flag == "-rd":
            name, _, text = value.partition("=")
            values[name] = text
    return values


def main(arguments):
    if arguments == ["-b", "-v"]:
        import klayout
        print(f"KLayout {klayout.__version__}")
        return 0
    if len(arguments) >= 3 and arguments[:2] == ["-b", "-r"] and arguments[2].endswith(".py"):
        import pya  # noqa: F401  (the macro imports it itself; fail here when it is missing)
        runpy.run_path(arguments[2], init_globals=macro_globals(arguments[3:]), run_name="__main__")
        return 0
    os.execv(DEBIAN_KLAYOUT, [DEBIAN_KLAYOUT] + arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
