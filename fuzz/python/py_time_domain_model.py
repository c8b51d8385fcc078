"""Time-domain models through the package's loaders: the first byte picks the form (even: native
kvx bytes read with KvxStream, odd: a JSON store document imported), the rest is the file. Loaded
models are stepped (through the step loop and one sample at a time), resampled, copied, compared
and bound as the native step of a time stepper."""

import copy
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, load_kvx_or_document, main  # noqa: E402


def use(objects):
    import numpy as np

    import kelvara

    for item in objects if isinstance(objects, (list, tuple)) else [objects]:
        if not isinstance(item, kelvara.TimeDomainModel):
            continue
        repr(item)
        str(item)
        item.path_delays
        item._delay_split
        item._direct_matrix
        item._stateless
        n = len(item.keys)
        if item.time_step != 0:
            inputs = np.ones(n, complex)
            outputs = np.zeros(n, complex)
            guarded(item.step_single, inputs, outputs, 0, False)
            guarded(item.step_single, inputs, outputs)
            series = kelvara.TimeSeries({key: [1, 0.5j, 0] for key in item.keys}, 1.0)
            guarded(lambda: item.step(series, show_progress=False))

            class Holder(kelvara.TimeStepper):
                pass

            holder = Holder()
            holder.bind_native(item._native_step[0], item.keys, context=item)
            guarded(lambda: holder.step(series, show_progress=False))
            guarded(setattr, item, "time_step", item.time_step * 2)
        other = copy.deepcopy(item)
        item == other
        item.reset() == other


def entry(data):
    load_kvx_or_document(data, use)


if __name__ == "__main__":
    main(entry)
