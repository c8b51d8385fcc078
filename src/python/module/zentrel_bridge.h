#pragma once
// Calls into the solver package: the cache of its classes (filled once at start-up), the shared
// small operations, and the conversion of 3D structures into solver geometry.
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "solid/axis_aligned_properties.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/medium.h"
#include "technology/port_spec.h"

namespace kelvara {

// Solver objects are made by calling a class of the cache with `empty_tuple` and keywords.
struct ZentrelCache {
    bool loaded = false;  // every handle below fetched (`trimesh` and `deepcopy` are fetched on their own)
    PyObject* empty_tuple = nullptr;
    PyObject* zentrel = nullptr;
    PyObject* trimesh = nullptr;
    PyObject* deepcopy = nullptr;
    PyObject* mode_solver_class = nullptr;
    PyObject* logging = nullptr;
    PyObject* base_model_class = nullptr;  // an object is a solver object when it is one of these
    PyObject* complex_poly_slab_base = nullptr;
    PyObject* box = nullptr;
    PyObject* cylinder = nullptr;
    PyObject* poly_slab = nullptr;
    PyObject* triangle_mesh = nullptr;
    PyObject* geometry_group = nullptr;
    PyObject* clip_operation = nullptr;
    PyObject* transformed = nullptr;
    PyObject* mesh_override_structure = nullptr;
    PyObject* grid_spec_auto = nullptr;
    PyObject* layer_refinement_from_layer_bounds = nullptr;
    PyObject* corner_finder_spec = nullptr;
    PyObject* grid_refinement = nullptr;
    PyObject* mode_spec = nullptr;
    PyObject* mode_sort_spec = nullptr;
    PyObject* structure = nullptr;
    PyObject* simulation = nullptr;
    PyObject* mode_monitor = nullptr;
    PyObject* gaussian_overlap_monitor = nullptr;
    PyObject* mode_source = nullptr;
    PyObject* gaussian_beam = nullptr;
    PyObject* gaussian_pulse_from_frequency_range = nullptr;
    PyObject* medium = nullptr;
    PyObject* default_medium = nullptr;
    PyObject* lossy_metal_medium = nullptr;
    PyObject* material_library = nullptr;
    PyObject* pec = nullptr;
    PyObject* periodic_boundaries = nullptr;
    PyObject* axis_aligned_voltage_integral = nullptr;
    PyObject* axis_aligned_current_integral = nullptr;
    PyObject* custom_2d_voltage_integral = nullptr;
    PyObject* custom_2d_current_integral = nullptr;
    PyObject* impedance_calculator = nullptr;
    PyObject* web_error_class = nullptr;
};

// `callable` (a class or factory of the cache) called with the cache's empty tuple and `kwargs`,
// which it releases; null when `kwargs` or `callable` is null (the cache failed to load, whose
// error stands) or the call fails.
PyObject* zentrel_call(const ZentrelCache& cache, PyObject* callable, PyObject* kwargs);

// Fills the cache in its order; false with the Python error of the first failure pending.
bool load_solver_package(ZentrelCache& cache);
// At start-up: fails as `import zentrel` or `import trimesh` would when either package cannot be
// found, without importing them (the solver package is imported on first use).
bool require_solver_packages();

// material_library[material][variant] (new reference), or null with the error pending.
PyObject* zentrel_library_material(const ZentrelCache& cache, const char* material, const char* variant);
// Medium(permittivity=...) (new reference), or null.
PyObject* zentrel_permittivity_medium(const ZentrelCache& cache, double permittivity);
// GaussianPulse.from_frequency_range over the frequencies (non-empty, in hertz) and the source
// frequency count in `count`; null with ValueError "Frequencies must be positive." for a
// frequency that is not positive.
PyObject* zentrel_source_time(const ZentrelCache& cache, const std::vector<double>& frequencies, long& count);
// The arguments of the mode exports that planar and fiber ports share, read with their formats:
// to_zentrel_source(frequencies, mode_index=0, name=None, use_angle_rotation=False,
// technology=None), to_zentrel_monitor(frequencies, name, use_angle_rotation=False,
// technology=None) and to_zentrel_mode_solver(frequencies, mesh_refinement=None,
// group_index=False, technology=None, use_angle_rotation=False); then the frequencies, an empty
// list refused with RuntimeError (ValueError "At least 1 frequency value required." for the mode
// solver). Objects are borrowed from the call.
enum class ModeExport { source, monitor, solver };
struct ModeExportArguments {
    PyObject* frequency_object = nullptr;
    PyObject* name = Py_None;
    PyObject* technology = nullptr;
    PyObject* refinement = nullptr;
    int mode_index = 0;
    int use_angle_rotation = 0;
    int group_index = 0;
    std::vector<double> frequencies;
};
bool parse_mode_export_arguments(PyObject* args, PyObject* kwargs, ModeExport kind, ModeExportArguments& out);

// 0 <= index < num_modes, else ValueError "Argument 'mode_index' out of range 0 - <num_modes - 1>.".
bool check_mode_index(int index, long long num_modes);

// The inputs of a mode solver besides its port: every frequency positive (ValueError "Frequencies
// must be positive.", since a wavelength comes from the largest one, given in `f_max`), and the
// mesh refinement: the argument as a float, or the configured one for null or None, positive and
// finite (ValueError "Argument 'mesh_refinement' must be positive.").
bool mode_solver_inputs(const std::vector<double>& frequencies, PyObject* refinement_object, double& f_max,
                        double& refinement);

// A solver plane's centre and size as tuples in user units and its direction as text.
struct PlaneValues {
    PyRef center, size;
    char direction[2] = {'+', '\0'};

    explicit PlaneValues(const velt::AxisAlignedProperties& plane);
    bool ok() const { return center && size; }
};

// ModeMonitor of a plane: the caller's frequencies object itself, the mode specification, the
// plane and the name (borrowed). Null with the error pending.
PyObject* zentrel_mode_monitor(const ZentrelCache& cache, PyObject* frequencies, PyObject* mode_spec,
                               const velt::AxisAlignedProperties& plane, PyObject* name);
// ModeSource of a plane, with the source time and frequency count of `frequencies`.
PyObject* zentrel_mode_source(const ZentrelCache& cache, const std::vector<double>& frequencies, PyObject* mode_spec,
                              const velt::AxisAlignedProperties& plane, int mode_index, PyObject* name);
// ModeSolver of a simulation over the plane (a Box with the plane's centre and size).
PyObject* zentrel_plane_mode_solver(const ZentrelCache& cache, PyObject* simulation, PyObject* frequencies,
                                    PyObject* mode_spec, const PlaneValues& plane);

// object.translated / rotated (angle in degrees) / scaled, or the object itself (new reference)
// when the transform changes nothing.
PyObject* zentrel_translated(PyObject* object, double dx, double dy, double dz);
PyObject* zentrel_rotated(PyObject* object, int axis, double angle);
PyObject* zentrel_scaled(PyObject* object, double sx, double sy, double sz);

// Solver geometry of a 3D structure of any kind (new reference), or null with the error pending.
PyObject* structure3d_to_zentrel_geometry(const std::shared_ptr<velt::Structure3D>& structure);
// The geometry of the set's only member, or a GeometryGroup of all members' geometries.
PyObject* zentrel_geometry_group(const velt::SolidSet& structures);
// Structure(geometry=..., medium=<solver object of the medium>); null when `geometry` is null
// (its error stands) or the medium holds no solver object.
PyObject* zentrel_structure(PyObject* geometry, const std::shared_ptr<velt::Medium>& medium);

// ---- Mode solving ----

// ModeSortSpec of a polarization: 1 (TE) and 2 (TM) filter on "TE_fraction" or "TM_fraction" with
// reference 0.5; anything else gives the default ModeSortSpec. Null with the error pending.
PyObject* zentrel_mode_sort_spec(const ZentrelCache& cache, int polarization);

// Grid parameters of mode solving from a mesh refinement value.
double auto_scale_from_refinement(double refinement);
// 2 · (k + 1) with k = trunc(((r − 4) · 0.09)²) saturated to int64, formed in wrap-around
// unsigned arithmetic, so a count beyond 64 bits comes out as 0 or negative.
int64_t layer_steps_from_refinement(double refinement);
// LayerRefinementSpec.from_layer_bounds along z over the specification's limits, with a corner
// finder for metal (PEC or lossy metal) or dielectric media and, for metal with min_steps > 0, a
// fine grid across the layer. `classification` is 0 (optical) or 1 (electrical). Null with
// RuntimeError "Invalid medium type for extrusion specification." when the specification has no
// solver medium for the classification, or the solver's error.
PyObject* zentrel_layer_refinement_spec(const ZentrelCache& cache, const velt::ExtrusionSpec& spec, int64_t min_steps,
                                        unsigned classification);

// The square root of the largest real diagonal permittivity of the media at the frequencies, never
// below 1 (each medium's eps_diagonal_numerical is asked). 0 with the Python error pending on
// failure.
double max_media_index(const std::vector<std::shared_ptr<velt::Medium>>& media, const std::vector<double>& frequencies);
// The target index of a port specification: its own target_neff when set, else max_media_index of
// the technology's background medium and the media of the extrusion specifications whose limits
// overlap the specification's (closed intervals), for the class of the frequencies. `technology`
// is the Python argument (a Technology, None or null for the default). 0 with the error pending on
// failure.
double port_spec_default_target_neff(const velt::PortSpec& spec, const std::vector<double>& frequencies,
                                     PyObject* technology);

}  // namespace kelvara
