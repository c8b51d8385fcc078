"""Deep copies of parametric hierarchies: copy.deepcopy of a binary tree of N parametric components
whose keyword arguments name the sub-components they place, for N = 100 and N = 1000.

Each component's keyword arguments are copied by Python's deepcopy with a memo filled from the
core's copy records, so that they name the copied sub-components; the memo is brought up to date
before every such copy, which costs more as the copy proceeds. Prints the time per component for
both sizes and their ratio (per-component time at N = 1000 over N = 100: near 1 means linear
growth, near 10 means quadratic).
"""

import copy
import warnings

from kelvara import extension as ext
from timing import best_of

SIZES = (100, 1000)


def parametric_tree(count, technology):
    """Component i places components 2i + 1 and 2i + 2 and names them in its keyword arguments."""
    components = [ext.Component(f"c{i}", technology) for i in range(count)]
    for i, component in enumerate(components):
        children = [components[j] for j in (2 * i + 1, 2 * i + 2) if j < count]
        for child in children:
            component.add_reference(ext.Reference(child))
        component.parametric_function = "make"
        component.parametric_kwargs = {"index": i, "children": children, "widths": [0.5] * 4}
    return components[0]


def main():
    warnings.simplefilter("ignore")
    technology = ext.basic_technology()
    per_component = {}
    for count in SIZES:
        top = parametric_tree(count, technology)
        result = copy.deepcopy(top)
        assert result.parametric_kwargs["children"][0] is not top.parametric_kwargs["children"][0]
        seconds = best_of(lambda: copy.deepcopy(top))
        per_component[count] = seconds / count
        print(f"deepcopy of {count:5d} parametric components   {seconds * 1e3:10.3f} ms"
              f"   {per_component[count] * 1e6:8.2f} us per component", flush=True)
    small, large = SIZES
    print(f"per-component cost, N = {large} against N = {small}: ratio "
          f"{per_component[large] / per_component[small]:.2f}", flush=True)


if __name__ == "__main__":
    main()
