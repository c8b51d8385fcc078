"""Time-domain models through the package's loaders: the first byte picks the form (even: native
kvx bytes read with KvxStream, odd: a JSON store document imported), the rest is the file. Loaded
models are stepped (through the step loop and one sample at a time), resampled, copied, compared
and bound as the native step of a time stepper."""

import copy
import os
import sys
import tempfile
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import guarded, main  # noqa: E402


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


def read_kvx(data):
    import kelvara

    handle, name = tempfile.mkstemp(suffix=".kvx")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)

        def stream():
            s = kelvara.KvxStream(name, "r", False)
            try:
                use(s.data())
            finally:
                s.close()

        guarded(stream)
    finally:
        os.unlink(name)


def import_document(data):
    from kelvara import extension as ext

    def load():
        objects, _ = ext._import(byte_repr=data, set_config=False)
        use(objects)

    guarded(load)


def entry(data):
    if not data:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        (read_kvx if data[0] % 2 == 0 else import_document)(bytes(data[1:]))


if __name__ == "__main__":
    main(entry)
