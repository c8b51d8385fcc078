#pragma once
#include <cstdint>
#include <vector>

#include "base/error_handler.h"
#include "core/expression.h"
#include "geometry/shape_generators.h"

namespace velt {

// Straight grating of rectangular teeth after an optional linear taper; the fill factor is an
// expression of one parameter that runs from 0 at the first tooth to 1 at the last.
StructureList grating(int64_t period, int64_t num_periods, int64_t width, Expression& fill_factor,
                      int64_t taper_length, int64_t taper_width, ErrorHandler& error);

// Straight grating with explicit gaps and tooth widths (equal lengths).
StructureList apodized_grating(const std::vector<int64_t>& teeth_gaps, const std::vector<int64_t>& teeth_widths,
                               int64_t width, int64_t taper_length, int64_t taper_width);

// Focusing grating of confocal elliptical ring sectors around the origin (lengths in user units).
StructureList focused_grating(double wavelength, double period, double n_sin, double focal_length,
                              double grating_length, double width_or_angle, double input_width, bool is_angle,
                              bool has_input, Expression& fill_factor, ErrorHandler& error);

// Focusing grating with explicit gaps, tooth widths and effective indices (equal lengths, at
// least one entry; user units).
StructureList apodized_focused_grating(const std::vector<double>& teeth_gaps,
                                       const std::vector<double>& teeth_widths, const std::vector<double>& n_eff,
                                       double n_sin, double focal_length, double width_or_angle,
                                       double input_width, bool is_angle, bool has_input, ErrorHandler& error);

}  // namespace velt
