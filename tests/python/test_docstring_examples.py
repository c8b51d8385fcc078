"""Every example in the package's docstrings runs as written, with the package imported as `kr`, the
alias the documentation uses."""

import doctest
import importlib
import inspect
import pkgutil

import kelvara
import pytest

# Modules of the package that need outside programs or packages to import are left out only when
# those are missing; none is left out otherwise.
OPTIONAL_MODULES = {"kelvara.time_steppers.generated"}


def package_modules():
    modules = [kelvara, kelvara.extension]
    for info in pkgutil.walk_packages(kelvara.__path__, "kelvara."):
        if info.name == "kelvara.extension":
            continue
        try:
            modules.append(importlib.import_module(info.name))
        except ImportError:
            if info.name not in OPTIONAL_MODULES:
                raise
    return modules


def documented_objects():
    """(name, docstring) of every module, public object and member whose docstring holds an example."""
    found, seen = {}, set()

    def visit(name, value, members):
        doc = getattr(value, "__doc__", None)
        if isinstance(doc, str) and ">>>" in doc:
            found.setdefault(doc, name)
        for member, attribute in members:
            documented = inspect.isclass(attribute) or inspect.isroutine(attribute) or \
                inspect.isdatadescriptor(attribute) or inspect.ismethoddescriptor(attribute)
            if documented and id(attribute) not in seen and \
                    (not member.startswith("__") or member in ("__init__", "__call__")):
                seen.add(id(attribute))
                visit(f"{name}.{member}", attribute, vars(attribute).items() if inspect.isclass(attribute) else ())

    for module in package_modules():
        visit(module.__name__, module, vars(module).items())
    return sorted((name, doc) for doc, name in found.items())


EXAMPLES = documented_objects()


def test_the_examples_are_found():
    names = [name for name, _ in EXAMPLES]
    # One of each kind: a module, a type and a method of a type, written in C++ and in Python.
    assert {"kelvara.viewer", "kelvara.SMatrix", "kelvara.Path.arc"} <= set(names)


@pytest.mark.filterwarnings("ignore:Setting default technology")
@pytest.mark.parametrize("name, doc", EXAMPLES, ids=[name for name, _ in EXAMPLES])
def test_docstring_example_runs(name, doc, registry, restore_config):
    test = doctest.DocTestParser().get_doctest(doc, {"kr": kelvara}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_the_speed_of_light_gives_wavelengths_in_micrometres():
    s_matrix = kelvara.SMatrix([kelvara.C_0 / 1.55], {("P0@0", "P1@0"): [1j]})
    assert s_matrix.wavelengths.tolist() == pytest.approx([1.55], rel=1e-15)
