"""Structures, sources, monitors, grids and impedance integrals of a simulation."""

from .base import ZentrelBaseModel


class Structure(ZentrelBaseModel):
    _fields = ("geometry", "medium", "name")


class MeshOverrideStructure(ZentrelBaseModel):
    _fields = ("geometry", "dl", "enforce", "name")


class GaussianPulse(ZentrelBaseModel):
    _fields = ("freq0", "fwidth")

    @classmethod
    def from_frequency_range(cls, fmin, fmax):
        if not 0 < fmin <= fmax:
            raise ValueError("Frequency range must be positive and ordered.")
        return cls(freq0=(fmin + fmax) / 2, fwidth=(fmax - fmin) / 2)


class CornerFinderSpec(ZentrelBaseModel):
    _fields = ("medium",)


class GridRefinement(ZentrelBaseModel):
    _fields = ("num_cells", "dl")


class LayerRefinementSpec(ZentrelBaseModel):
    _fields = ("axis", "bounds", "bounds_snapping", "min_steps_along_axis", "corner_finder",
               "corner_refinement", "refinement_inside_sim_only")

    @classmethod
    def from_layer_bounds(cls, **fields):
        return cls(**fields)


class GridSpec(ZentrelBaseModel):
    _fields = ("wavelength", "max_scale", "min_steps_per_wvl", "min_steps_per_sim_size",
               "layer_refinement_specs")

    @classmethod
    def auto(cls, **fields):
        return cls(**fields)


class Periodic(ZentrelBaseModel):
    pass


class BoundarySpec(ZentrelBaseModel):
    _fields = ("x", "y", "z")

    @classmethod
    def all_sides(cls, boundary):
        return cls(x=boundary, y=boundary, z=boundary)


class ModeSortSpec(ZentrelBaseModel):
    _fields = ("filter_key", "filter_reference")


class ModeSpec(ZentrelBaseModel):
    _fields = ("num_modes", "target_neff", "sort_spec", "angle_theta", "angle_phi", "bend_axis",
               "bend_radius", "num_pml", "group_index_step", "angle_rotation", "precision")


class Simulation(ZentrelBaseModel):
    _fields = ("structures", "medium", "grid_spec", "center", "size", "boundary_spec", "run_time")


class ModeMonitor(ZentrelBaseModel):
    _fields = ("freqs", "mode_spec", "store_fields_direction", "center", "size", "name")


class GaussianOverlapMonitor(ZentrelBaseModel):
    _fields = ("name", "freqs", "center", "size", "angle_theta", "angle_phi", "pol_angle",
               "waist_radius", "waist_distance")


class ModeSource(ZentrelBaseModel):
    _fields = ("mode_spec", "source_time", "center", "size", "direction", "mode_index", "num_freqs",
               "name")


class GaussianBeam(ZentrelBaseModel):
    _fields = ("source_time", "num_freqs", "center", "size", "direction", "angle_theta", "angle_phi",
               "pol_angle", "waist_radius", "waist_distance", "name")


class AxisAlignedVoltageIntegral(ZentrelBaseModel):
    _fields = ("center", "size", "sign", "extrapolate_to_endpoints", "snap_path_to_grid")


class AxisAlignedCurrentIntegral(ZentrelBaseModel):
    _fields = ("center", "size", "sign", "snap_contour_to_grid")


class Custom2DVoltageIntegral(ZentrelBaseModel):
    _fields = ("axis", "position", "vertices")


class Custom2DCurrentIntegral(ZentrelBaseModel):
    _fields = ("axis", "position", "vertices")


class ImpedanceCalculator(ZentrelBaseModel):
    _fields = ("voltage_integral", "current_integral")
