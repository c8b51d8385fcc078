"""The peer packages the benchmarks compare against, or None where one is not installed.

They are benchmark-only dependencies (`make bench` installs them); the package never imports them.
"""

try:
    import gdstk
except ImportError:
    gdstk = None
try:
    import shapely
except ImportError:
    shapely = None
try:
    import klayout.db as kdb
except ImportError:
    kdb = None
try:
    from skrf.network import Network as SkrfNetwork, connect as skrf_connect
    from skrf.frequency import Frequency as SkrfFrequency
except ImportError:
    SkrfNetwork = skrf_connect = SkrfFrequency = None
