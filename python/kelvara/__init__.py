"""Design, simulation and verification of photonic integrated circuits."""

import os as _os

# A sanitizer build of the extension can be tested in place of the regular one.
if _os.environ.get("KELVARA_EXTENSION_DIR"):
    __path__.insert(0, _os.environ["KELVARA_EXTENSION_DIR"])

from . import extension  # noqa: E402
from . import viewer  # noqa: E402,F401
from .extension import *  # noqa: E402,F401,F403
from .extension import _CircuitKernel, __version__, config  # noqa: E402,F401
from ._helpers import (  # noqa: E402,F401
    ExtrusionTable,
    LayerTable,
    PortSpecTable,
    _technology_html,
    _Tree,
    _zentrel_from_bytes,
    _zentrel_to_bytes,
    _zentrel_to_str,
)
from .time_steppers.circuit import CircuitTimeStepper  # noqa: E402,F401
from .circuit import CircuitModel  # noqa: E402,F401

register_model_class(CircuitModel)  # noqa: F405
from .routing import (  # noqa: E402,F401
    RoutingReport,
    bend_section,
    match_path_lengths,
    route,
    route_auto,
    route_metal,
    s_bend_section,
    straight_section,
)
