// 3D structures as solver geometry: boxes, cylinders and polygon slabs where the solver's own
// shapes describe the solid, triangle meshes where they cannot.
#include <cmath>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/rectangle.h"
#include "geometry/ring_tree.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/module_state.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/media_type.h"
#include "solid/ring_loft.h"

namespace kelvara {

namespace {

using Triple = std::array<double, 3>;

// Converts core 3D solids into Python geometry objects of the solver. The entry function switches
// on the kind of solid: polyhedra become triangle meshes, extrusions try a box, then a cylinder,
// then polygon slabs and at last lofted meshes, and constructive solids recurse through the group
// function for their operands and combine the results with clip operations. Helpers return new
// references, or null with a Python error pending, and callers pass that null up at once. Core
// lengths are integer database units, scaled to user units just before they reach Python. Classes
// come from the shared solver cache, which must have loaded first.
PyObject* geometry_group(PyObject* list) {
    return solver_call(solver_cache().geometry_group, Py_BuildValue("{sO}", "geometries", list));
}

// One geometry as it is; several (or none) as a GeometryGroup. Steals the list.
PyObject* single_or_group(PyRef list) {
    if (!list) return nullptr;
    // The item is only borrowed from the list, which is released on return, so the caller needs a
    // reference of its own.
    if (PyList_GET_SIZE(list.get()) == 1) return Py_NewRef(PyList_GET_ITEM(list.get(), 0));
    return geometry_group(list.get());
}

// Borrows both operands. Their order matters for "difference", which keeps `a` and removes `b`.
PyObject* clip(const char* operation, PyObject* a, PyObject* b) {
    return solver_call(solver_cache().clip_operation,
                Py_BuildValue("{sssOsO}", "operation", operation, "geometry_a", a, "geometry_b", b));
}

// Face coordinates (x, y) and height h on the global axes of an extrusion along `axis`.
Triple place(int axis, double x, double y, double h) {
    // The face axes follow the extrusion axis cyclically, which keeps the frame right-handed. For
    // axis 1, face x lands on global z (index 2), face y on global x (index 0) and h on y.
    Triple p{};
    p[(axis + 1) % 3] = x;
    p[(axis + 2) % 3] = y;
    p[axis] = h;
    return p;
}

// `dilation` is the offset at the top limit because the reference plane is "top"; the solver
// derives the rest of the wall from `angle`. Callers therefore pass d1 here, and for a hole they
// negate both values, since a growing solid shrinks its holes.
PyObject* zentrel_polyslab(const velt::Ring& ring, int axis, int64_t l0, int64_t l1, int64_t dilation, double angle) {
    // points_to_numpy raises MemoryError "Unable to create return array." itself.
    PyRef vertices(points_to_numpy(velt::to_real_points(ring, velt::user_units_per_database_unit)));
    if (!vertices) return nullptr;
    return solver_call(solver_cache().complex_poly_slab_base,
                Py_BuildValue("{sisdsss(dd)sdsO}", "axis", axis, "sidewall_angle", angle, "reference_plane", "top",
                              "slab_bounds", velt::to_user(l0), velt::to_user(l1), "dilation",
                              velt::to_user(dilation), "vertices",
                              vertices.get()));
}

// The radii are those at the top plane. An elliptic section is made as a circle of radius rx and
// stretched along face y by ry / rx: radii 2 and 3 give a factor of 1.5. The stretch is about the
// global origin and would also move the centre, so callers must pass a zero centre whenever ry
// differs from rx.
PyObject* zentrel_cylinder(const Triple& centre, double rx, double ry, int axis, double length, double angle) {
    PyRef cylinder(solver_call(solver_cache().cylinder,
                        Py_BuildValue("{s(ddd)sdsdsdsIss}", "center", centre[0], centre[1], centre[2], "radius", rx,
                                      "length", length, "sidewall_angle", angle, "axis", static_cast<unsigned>(axis),
                                      "reference_plane", "top")));
    if (!cylinder) return nullptr;
    Triple factors{1, 1, 1};
    // Index (axis + 2) % 3 is where place() puts face y, so the stretch matches the face's own
    // orientation.
    factors[(axis + 2) % 3] = ry / rx;
    return zentrel_scaled(cylinder.get(), factors[0], factors[1], factors[2]);
}

// ---- Polyhedra ----

PyObject* trimesh_module() {
    // The module is imported at the first polyhedron or loft and then kept in the module state.
    // The result is borrowed from there; a failed import leaves null in the cache, so the next
    // call tries again.
    ZentrelCache& solver = module_state.solver;
    if (!solver.trimesh) solver.trimesh = PyImport_ImportModule("trimesh");
    return solver.trimesh;
}

// Goes through the mesh's "triangles" attribute, read afresh on each call, so a second call after
// faces were removed sees the reduced mesh.
PyObject* triangles_of(PyObject* mesh) {
    PyRef triangles(PyObject_GetAttrString(mesh, "triangles"));
    if (!triangles) return nullptr;
    PyObject* triangle_mesh = solver_cache().triangle_mesh;
    if (!triangle_mesh) return nullptr;  // the solver package failed to load
    return PyObject_CallMethod(triangle_mesh, "from_triangles", "O", triangles.get());
}

// Drops the faces of zero area (within the configured tolerance) from a trimesh mesh.
bool remove_degenerate_faces(PyObject* mesh) {
    // The tolerance is stored in database units, while the mesh was built in user units, so it is
    // converted before it serves as the height threshold.
    double height = velt::to_user(velt::config.tolerance);
    if (PyObject_HasAttrString(mesh, "remove_degenerate_faces")) {
        PyRef done(PyObject_CallMethod(mesh, "remove_degenerate_faces", "d", height));
        return bool(done);
    }
    // Newer trimesh: keep the faces that nondegenerate_faces marks.
    PyRef method(PyObject_GetAttrString(mesh, "nondegenerate_faces"));
    if (!method) return false;
    PyRef kwargs(Py_BuildValue("{sd}", "height", height));
    PyRef empty(PyTuple_New(0));
    if (!kwargs || !empty) return false;
    PyRef mask(PyObject_Call(method.get(), empty.get(), kwargs.get()));
    if (!mask) return false;
    // The mask selects the faces to keep, and the mesh is changed in place, as with the other
    // method; the return value only tells whether the call succeeded.
    PyRef done(PyObject_CallMethod(mesh, "update_faces", "O", mask.get()));
    return bool(done);
}

// A new (rows, 3) array of the given element type; RuntimeError `message` when it cannot be made.
PyRef new_rows(npy_intp rows, int type_number, const char* message) {
    // The contents are uninitialised, so the caller must fill all the rows before Python sees the
    // array.
    npy_intp dims[2] = {rows, 3};
    PyRef array(PyArray_SimpleNew(2, dims, type_number));
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, message);
    }
    return array;
}

// Copies the mesh into two arrays, vertices as doubles in user units and triangles as vertex
// indices, builds a trimesh object from them and hands its triangles to the solver.
PyObject* mesh_geometry(const velt::Polyhedron& mesh) {
    PyRef vertices = new_rows(static_cast<npy_intp>(mesh.vertices.size()), NPY_FLOAT64,
                              "Unable to get polyhedron vertices.");
    if (!vertices) return nullptr;
    auto* coordinates = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(vertices.get())));
    // Fills the array row by row: the new array is contiguous in C order, so one running pointer
    // covers x, y, z of each vertex in turn.
    for (const auto& vertex : mesh.vertices)
        for (int64_t value : vertex) *coordinates++ = velt::times_user_unit(value);
    PyRef faces = new_rows(static_cast<npy_intp>(mesh.triangles.size()), NPY_UINT64,
                           "Unable to get polyhedron triangles.");
    if (!faces) return nullptr;
    // The block copy relies on a triangle being exactly three 64-bit indices, the same layout as a
    // row of the NPY_UINT64 array. An empty vector may have a null data pointer, which memcpy must
    // not receive.
    if (!mesh.triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(faces.get())), mesh.triangles.data(),
                    mesh.triangles.size() * sizeof(mesh.triangles[0]));
    PyObject* trimesh = trimesh_module();
    if (!trimesh) return nullptr;
    PyRef triangle_mesh(PyObject_CallMethod(trimesh, "Trimesh", "OO", vertices.get(), faces.get()));
    if (!triangle_mesh || PyErr_Occurred()) return nullptr;
    PyObject* result = triangles_of(triangle_mesh.get());
    if (result) return result;
    // The solver refuses some meshes with faces of (almost) zero area: retry once without them.
    PyErr_Clear();
    // Works on the same trimesh object, so the arrays need not be built again. If the second
    // attempt fails too, its error is the one the caller sees.
    if (!remove_degenerate_faces(triangle_mesh.get())) return nullptr;
    return triangles_of(triangle_mesh.get());
}

PyObject* polyhedron_to_zentrel_geometry(const velt::Polyhedron& mesh) { return mesh_geometry(mesh); }

// ---- Extrusions ----

struct Extrusion {
    // Held by reference: an Extrusion must not outlive the solid it describes.
    const velt::Extruded& solid;
    int axis;
    // Limits along the axis and the face dilations at them, in database units: l0 pairs with d0,
    // l1 with d1.
    int64_t l0, l1, d0, d1;
    // Length is in user units and never negative; angle is in radians.
    double length, angle;

    explicit Extrusion(const velt::Extruded& e)
        : solid(e), axis(e.axis), l0(e.limits[0]), l1(e.limits[1]), d0(e.dilations[0]), d1(e.dilations[1]) {
        length = std::fabs(velt::times_user_unit(l1) - velt::times_user_unit(l0));
        // A positive angle means the solid narrows from l0 to l1. With limits 0 and 1000 and
        // dilations 0 and -100 it is atan(100 / 1000), about 0.0997. The casts avoid integer
        // division, which would give 0 here, and equal limits are handled apart to avoid dividing
        // by zero.
        angle = l0 != l1 ? std::atan(static_cast<double>(d0 - d1) / static_cast<double>(l1 - l0)) : 0.0;
    }

    // The centre in user units on the global axes, halfway between the two limits along the
    // extrusion axis.
    Triple centre(const velt::IntVec2& face_centre) const {
        return place(axis, velt::times_user_unit(face_centre[0]), velt::times_user_unit(face_centre[1]),
                     (velt::times_user_unit(l0) + velt::times_user_unit(l1)) * 0.5);
    }
};

// Moves a geometry made at the origin: turned about the extrusion axis, then to the centre.
PyObject* turned_and_moved(PyRef geometry, int axis, double rotation, const Triple& centre) {
    // Lets callers pass the result of a failed construction straight in; the pending error is
    // kept.
    if (!geometry) return nullptr;
    // The turn must come before the move. In the other order, the shape would swing around the
    // global origin instead of turning about its own centre.
    PyRef turned(zentrel_rotated(geometry.get(), axis, rotation));
    if (!turned) return nullptr;
    return zentrel_translated(turned.get(), centre[0], centre[1], centre[2]);
}

// Valid only for equal dilations at both limits, which the caller checks: a box has vertical
// walls, so d0 alone gives its size. A side of 1000 dilated by 50 becomes 1100, 50 on either side.
PyObject* rectangle_box(const Extrusion& x, const velt::Rectangle& rectangle) {
    Triple size = place(x.axis, velt::times_user_unit(rectangle.size[0] + 2 * x.d0),
                        velt::times_user_unit(rectangle.size[1] + 2 * x.d0), x.length);
    Triple centre = x.centre(rectangle.center);
    if (rectangle.rotation == 0)
        return solver_call(solver_cache().box, Py_BuildValue("{s(ddd)s(ddd)}", "center", centre[0], centre[1],
                                                             centre[2], "size", size[0], size[1], size[2]));
    PyRef box(solver_call(solver_cache().box, Py_BuildValue("{s(ddd)s(ddd)}", "center", 0.0, 0.0, 0.0, "size",
                                                            size[0], size[1], size[2])));
    return turned_and_moved(std::move(box), x.axis, rectangle.rotation, centre);
}

// Whether the circle's hole is open (both inner radii positive) at a face dilated by `d`.
bool hole_open(const velt::Circle& circle, int64_t d) {
    // Dilating the solid shrinks its hole by the same distance. An inner radius of 100 is open at
    // d = 99 and closed at d = 100, where nothing of it is left.
    return circle.inner_radius[0] - d > 0 && circle.inner_radius[1] - d > 0;
}

// A cylinder or a ring of cylinders; null without an error when the face must go through the
// polygon path instead (a hole that closes at one limit only).
PyObject* circle_cylinder(const Extrusion& x, const velt::Circle& circle, bool& use_polygons) {
    bool has_hole = circle.inner_radius[0] > 0;
    bool open_top = has_hole && hole_open(circle, x.d1);
    // A hole that is closed at both limits is no obstacle: `open_top` is then false and a plain
    // cylinder is made.
    if (has_hole && open_top != hole_open(circle, x.d0)) {
        use_polygons = true;
        return nullptr;
    }
    // Top values, from d1, because the cylinders use "top" as their reference plane; the angle
    // accounts for d0.
    double rx = velt::times_user_unit(circle.radius[0] + x.d1), ry = velt::times_user_unit(circle.radius[1] + x.d1);
    double irx = velt::times_user_unit(circle.inner_radius[0] - x.d1),
           iry = velt::times_user_unit(circle.inner_radius[1] - x.d1);
    bool inner = open_top;
    Triple centre = x.centre(circle.center);
    // Elliptic cylinders are scaled about the origin: they are made there and moved afterwards,
    // like turned ones.
    bool at_origin = circle.rotation != 0 || ry != rx || (inner && iry != irx);
    Triple made_at = at_origin ? Triple{0, 0, 0} : centre;
    PyRef outer(zentrel_cylinder(made_at, rx, ry, x.axis, x.length, x.angle));
    if (!outer) return nullptr;
    PyRef result;
    if (inner) {
        // The hole's wall leans the other way from the outer wall. With d0 = 0 and d1 = 50, the
        // outer radius grows by 50 towards the top while the hole's shrinks by 50, hence the
        // negated angle.
        PyRef hole(zentrel_cylinder(made_at, irx, iry, x.axis, x.length, -x.angle));
        if (!hole) return nullptr;
        result = PyRef(clip("difference", outer.get(), hole.get()));
    } else {
        result = std::move(outer);
    }
    // Shapes made in place are finished, and a failed clip returns null with its error; what
    // remains still sits at the origin.
    if (!at_origin || !result) return result.release();
    return turned_and_moved(std::move(result), x.axis, circle.rotation, centre);
}

// The geometries of lofted meshes, appended to `out`; `mapping` gives the global axis of each
// local coordinate (face x, face y, height).
bool append_lofts(const velt::Extruded& solid, const std::vector<velt::Polygon>& bottom,
                  const std::vector<velt::Polygon>& top, const std::array<int, 3>& mapping,
                  const std::shared_ptr<velt::Medium>& medium, PyObject* out, bool& empty) {
    // Bottom and top are triangulated separately for the end caps, and the loft joins the two
    // trees. Conversion appends to `out` one by one, so on failure `out` may already hold some
    // geometries.
    velt::RingTree bottom_tree(bottom), top_tree(top);
    auto bottom_triangles = bottom_tree.triangulate();
    auto top_triangles = top_tree.triangulate();
    auto meshes = velt::loft_ring_trees(bottom_tree, top_tree, *bottom_triangles, *top_triangles, solid.limits[0],
                                        solid.limits[1], solid.dilations[1] - solid.dilations[0], medium);
    empty = meshes.empty();
    // An odd permutation of the axes turns the mesh inside out; its windings are reversed back.
    bool odd = (mapping[0] + 1) % 3 != mapping[1];
    for (const auto& mesh : meshes) {
        for (auto& vertex : mesh->vertices) {
            velt::Polyhedron::Vertex placed{};
            // Goes through a separate vertex because writing in place would overwrite coordinates
            // that are still to be read.
            for (size_t k = 0; k < 3; ++k) placed[static_cast<size_t>(mapping[k])] = vertex[k];
            vertex = placed;
        }
        if (odd)
            for (auto& triangle : mesh->triangles) std::swap(triangle[1], triangle[2]);
        PyRef geometry(polyhedron_to_zentrel_geometry(*mesh));
        if (!geometry || PyList_Append(out, geometry.get()) < 0) return false;
    }
    return true;
}

// Offsets of one polygon with mitred joins (errors to `error`).
std::vector<velt::Polygon> dilated(const velt::Polygon& polygon, int64_t distance, velt::ErrorHandler& error) {
    return velt::offset({polygon}, distance, false, error);
}

// The primary polygon path: slabs per polygon of the face, lofts for many holes. False (with a
// Python error pending) when anything failed.
bool polygon_slabs(const Extrusion& x, PyObject* out) {
    velt::ErrorHandler error;
    velt::Polygon face = x.solid.face->to_polygon(error);
    // The union with an empty polygon turns the face into a list of separate polygons with their
    // holes, so that each can be converted alone.
    std::vector<velt::Polygon> polygons = velt::boolean_pair(face, velt::Polygon(), velt::BooleanUnion);
    if (raise_error_handler(error)) return false;
    for (velt::Polygon& polygon : polygons) {
        if (x.axis == 1) {
            // The solver orders the in-plane coordinates of axis y as (x, z): swap the face's.
            polygon.transform(0, 0, true, 90.0, 1.0, error);
            if (raise_error_handler(error)) return false;
        }
        size_t holes = polygon.holes.size();
        PyRef geometry;
        // Three cases by number of holes: none gives one slab, up to 99 give a slab minus a slab
        // or group of slabs, and 100 or more are lofted into meshes instead of being clipped.
        if (holes == 0) {
            geometry = PyRef(zentrel_polyslab(polygon.vertices, x.axis, x.l0, x.l1, x.d1, x.angle));
        } else if (holes < 100) {
            PyRef hole_part;
            if (holes == 1) {
                hole_part = PyRef(zentrel_polyslab(polygon.holes[0], x.axis, x.l0, x.l1, -x.d1, -x.angle));
            } else {
                // The hole slabs are grouped first, so one clip removes them all, rather than a
                // chain of nested clips.
                PyRef list(PyList_New(0));
                if (!list) return false;
                for (const velt::Ring& hole : polygon.holes) {
                    PyRef slab(zentrel_polyslab(hole, x.axis, x.l0, x.l1, -x.d1, -x.angle));
                    if (!slab || PyList_Append(list.get(), slab.get()) < 0) return false;
                }
                hole_part = PyRef(geometry_group(list.get()));
            }
            if (!hole_part) return false;
            PyRef exterior(zentrel_polyslab(polygon.vertices, x.axis, x.l0, x.l1, x.d1, x.angle));
            if (!exterior) return false;
            geometry = PyRef(clip("difference", exterior.get(), hole_part.get()));
        } else {
            std::vector<velt::Polygon> bottom{polygon}, top{polygon};
            if (x.d0 != 0) bottom = dilated(polygon, x.d0, error);
            if (x.d1 != 0) top = dilated(polygon, x.d1, error);
            if (raise_error_handler(error)) return false;
            // The polygon of axis y is already swapped: (u, v, w) goes to (u, w, v).
            static const std::array<int, 3> swapped[3] = {{1, 2, 0}, {0, 2, 1}, {0, 1, 2}};
            bool empty = false;
            if (!append_lofts(x.solid, bottom, top, swapped[x.axis], x.solid.medium, out, empty)) return false;
            // With equal limits there is no volume to loft, so an empty result is accepted and the
            // polygon adds nothing.
            if (empty && x.l0 != x.l1) {
                PyErr_SetString(PyExc_RuntimeError, "Empty loft.");
                return false;
            }
            // The lofts have already been appended to `out`, so the append shared by the other
            // cases must be skipped.
            continue;
        }
        if (!geometry || PyList_Append(out, geometry.get()) < 0) return false;
    }
    return true;
}

// The whole face lofted into triangle meshes.
PyObject* lofted_face(const Extrusion& x) {
    velt::ErrorHandler error;
    velt::Polygon face = x.solid.face->to_polygon(error);
    if (raise_error_handler(error)) return nullptr;
    std::vector<velt::Polygon> bottom = dilated(face, x.d0, error);
    std::vector<velt::Polygon> top = dilated(face, x.d1, error);
    if (raise_error_handler(error)) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // A cyclic mapping is even for all three axes, so the windings of these meshes stay as they
    // are.
    std::array<int, 3> mapping{(x.axis + 1) % 3, (x.axis + 2) % 3, x.axis};
    bool empty = false;
    if (!append_lofts(x.solid, bottom, top, mapping, nullptr, list.get(), empty)) return nullptr;
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Error converting extruded structure to Zentrel geometry. You may try changing the default "
                        "tolerance.");
        return nullptr;
    }
    return single_or_group(std::move(list));
}

// The solver's logging level raised to "CRITICAL" while slabs are built, then restored.
class QuietSolver {
  public:
    QuietSolver() : logging_(solver_cache().logging) {
        if (!logging_) return;  // the solver package failed to load: its error stands
        saved_ = PyRef(PyObject_GetAttrString(logging_, "level"));
        if (!saved_) PyErr_Clear();
        if (PyObject_SetAttrString(logging_, "level", critical()) < 0) PyErr_Clear();
    }
    ~QuietSolver() {
        // Without a saved level there is nothing to put back, and no Python call is made.
        if (!saved_) return;
        // Restoring must not disturb an error the conversion leaves pending.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttrString(logging_, "level", saved_.get()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

  private:
    static PyObject* critical() {
        // Created once and kept for the life of the process; callers borrow it.
        static PyObject* text = PyUnicode_InternFromString("CRITICAL");
        return text;
    }
    PyObject* logging_;
    PyRef saved_;
};

// Tries the representations from the simplest to the most general. A box needs equal dilations, a
// cylinder a full circle or ellipse whose offset keeps its shape; other faces go through polygons.
PyObject* extruded_to_zentrel_geometry(const velt::Extruded& solid) {
    Extrusion x(solid);
    const velt::Structure* face = solid.face.get();
    if (!face) {
        PyErr_SetString(PyExc_RuntimeError, "Extruded structure has no face.");
        return nullptr;
    }
    if (face->kind == velt::RectangleKind && x.d0 == x.d1)
        return rectangle_box(x, static_cast<const velt::Rectangle&>(*face));
    if (face->kind == velt::CircleKind) {
        const auto& circle = static_cast<const velt::Circle&>(*face);
        // Dilating an ellipse by a fixed distance does not give another ellipse, and stretching a
        // slanted cylinder would scale its wall offset unevenly. Unequal radii are therefore
        // accepted only when both dilations are zero; true circles take any dilation.
        bool uniform = (x.d0 == 0 && x.d1 == 0) ||
                       (circle.radius[0] == circle.radius[1] && circle.inner_radius[0] == circle.inner_radius[1]);
        if (circle.is_full() && uniform) {
            bool use_polygons = false;
            PyObject* result = circle_cylinder(x, circle, use_polygons);
            // Null with `use_polygons` unset is a real failure and is returned with its error;
            // only the flag allows falling through to the polygons.
            if (result || !use_polygons) return result;
        }
    }
    {
        PyRef list(PyList_New(0));
        if (!list) return nullptr;
        bool converted;
        {
            // The inner block ends the guard's life right after the slabs, so the logging level is
            // restored before the fallback or the grouping runs.
            QuietSolver quiet;
            converted = polygon_slabs(x, list.get());
        }
        if (converted) return single_or_group(std::move(list));
        // The failure of the slabs is not final: its error is dropped so that the loft starts with
        // none pending. The partly filled list is released with this block.
        PyErr_Clear();
    }
    return lofted_face(x);
}

// ---- Constructive solids ----

bool boxes_apart(const velt::IntBox3& a, const velt::IntBox3& b) {
    for (size_t k = 0; k < 3; ++k)
        if (a.min[k] > b.max[k] || b.min[k] > a.max[k]) return true;
    return false;
}

velt::IntBox3 union_box(const velt::SolidSet& solids, velt::ErrorHandler& error) {
    // Starts from the empty box, which the first unite replaces with that solid's bounds.
    velt::IntBox3 box = velt::empty_box3();
    for (const auto& solid : solids) box.unite(solid->bounds3d(error));
    return box;
}

// Settles the cases that need no clip first: results known to be empty are an error, one empty
// operand leaves the other, and a union becomes a flat group. The rest convert both operands,
// recursing through the group function, and clip them.
PyObject* constructive_solid_to_zentrel_geometry(const velt::ConstructiveSolid& solid) {
    // Copies share the member lists and keep them whole while the solver's Python code runs (it
    // may replace this solid's operands).
    const velt::SolidSet a = solid.operand1;
    const velt::SolidSet b = solid.operand2;
    int op = solid.operation;
    // With one operand empty, an intersection is empty either way, while a difference is empty
    // only if the first operand is: nothing minus b is nothing, but a minus nothing is a.
    bool empty = (a.empty() && b.empty()) || (a.empty() && (op == 1 || op == 2)) || (b.empty() && op == 1);
    if (!empty && op == 1) {
        velt::ErrorHandler error;
        velt::IntBox3 box_a = union_box(a, error);
        velt::IntBox3 box_b = union_box(b, error);
        if (raise_error_handler(error)) return nullptr;
        // Bounds give a cheap test in one direction only. Separated boxes prove the intersection
        // empty; overlapping boxes do not prove it has any volume.
        empty = boxes_apart(box_a, box_b);
    }
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, "Empty ConstructiveSolid cannot be converted to a Zentrel geometry.");
        return nullptr;
    }
    if (b.empty()) return zentrel_geometry_group(a);
    if (a.empty()) return zentrel_geometry_group(b);
    if (op == 0) {
        velt::SolidSet both = a;
        both.insert(b.begin(), b.end());
        return zentrel_geometry_group(both);
    }
    // Indexed by the operation code, so the order must match it; code 0 has already returned
    // above. The range check has to stay before the lookup.
    static const char* const names[4] = {"union", "intersection", "difference", "symmetric_difference"};
    if (op < 0 || op > 3) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized boolean operation.");
        return nullptr;
    }
    PyRef group_a(zentrel_geometry_group(a));
    if (!group_a) return nullptr;
    PyRef group_b(zentrel_geometry_group(b));
    if (!group_b) return nullptr;
    return clip(names[op], group_a.get(), group_b.get());
}

}  // namespace

// Entry point for one solid and the step through which nested constructive solids recurse. The
// static casts rely on `kind` naming the real class of the object. A null pointer gets the same
// error as an unknown kind.
PyObject* structure3d_to_zentrel_geometry(const std::shared_ptr<velt::Structure3D>& structure) {
    if (!solver_cache().loaded) return nullptr;
    if (structure) {
        switch (structure->kind) {
            case velt::Structure3D::ExtrudedKind:
                return extruded_to_zentrel_geometry(static_cast<const velt::Extruded&>(*structure));
            case velt::Structure3D::ConstructiveSolidKind:
                return constructive_solid_to_zentrel_geometry(static_cast<const velt::ConstructiveSolid&>(*structure));
            case velt::Structure3D::PolyhedronKind:
                return polyhedron_to_zentrel_geometry(static_cast<const velt::Polyhedron&>(*structure));
            default: break;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
    return nullptr;
}

PyObject* zentrel_geometry_group(const velt::SolidSet& structures) {
    // A single solid is returned without a group around it, which keeps nested geometries shallow.
    if (structures.size() == 1) return structure3d_to_zentrel_geometry(*structures.begin());
    PyRef list(list_of(structures, structure3d_to_zentrel_geometry));
    if (!list) return nullptr;
    return geometry_group(list.get());
}

// Accepts null so that a conversion can be passed in directly: its pending error simply carries
// on. The geometry is borrowed, and the caller still has to release it.
PyObject* zentrel_structure(PyObject* geometry, const std::shared_ptr<velt::Medium>& medium) {
    if (!geometry) return nullptr;
    PyObject* object = base_model_object(medium, false);
    if (!object) return nullptr;
    return solver_call(solver_cache().structure, Py_BuildValue("{sOsO}", "geometry", geometry, "medium", object));
}

}  // namespace kelvara
