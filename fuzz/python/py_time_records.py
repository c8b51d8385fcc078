"""Time series and time steppers through the package's loaders: the first byte picks the form
(even: native kvx bytes read with KvxStream, odd: a JSON store document imported), the rest is the
file. Loaded series are indexed, joined and printed; loaded steppers copied and compared."""

import copy
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, load_kvx_or_document, main  # noqa: E402


def register_seed_stepper():
    """Registers the time-stepper class of the seeds, so that stored steppers are rebuilt."""
    import kelvara

    if "SeedStepper" in kelvara.extension._time_stepper_registry:
        return

    class SeedStepper(kelvara.TimeStepper):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    kelvara.register_time_stepper_class(SeedStepper)


def use(objects):
    import kelvara

    for item in objects if isinstance(objects, (list, tuple)) else [objects]:
        repr(item)
        if isinstance(item, kelvara.TimeSeries):
            str(item)
            item.values
            item._raw_data
            if len(item) < 4096:
                item.times
            item == item.copy()
            guarded(lambda: item[item.time_index])
            guarded(lambda: item + item)
        elif isinstance(item, kelvara.TimeStepper):
            guarded(copy.deepcopy, item)
            item == item


def entry(data):
    register_seed_stepper()
    load_kvx_or_document(data, use)


if __name__ == "__main__":
    main(entry)
