// Included before Boost.Geometry's headers, with base/boost_deprecated_end.h after them (no include
// guard: each use opens its own span). Boost 1.74's Boost.Geometry still includes a header that
// Boost marks deprecated, which prints a pragma message in every unit including it: allowed for
// the includes between the two only, unless the build allows it everywhere.
#ifndef BOOST_ALLOW_DEPRECATED_HEADERS
#define BOOST_ALLOW_DEPRECATED_HEADERS
#define VELT_ALLOWED_DEPRECATED_BOOST_HEADERS
#endif
