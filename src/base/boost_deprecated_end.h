// Closes the span opened by base/boost_deprecated_begin.h (no include guard).
#ifdef VELT_ALLOWED_DEPRECATED_BOOST_HEADERS
#undef BOOST_ALLOW_DEPRECATED_HEADERS
#undef VELT_ALLOWED_DEPRECATED_BOOST_HEADERS
#endif
