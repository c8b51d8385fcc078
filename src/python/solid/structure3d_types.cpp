// The Python types of 3D structures: ConstructiveSolid, Extruded and Polyhedron, with what they
// share (wrapping, medium, copies, equality, the boolean operators) and their own members.
#include "python/solid/structure3d_types.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/copy_context.h"
#include "geometry/structure.h"
#include "python/geometry/structure_methods.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/file_paths.h"
#include "python/module/type_table.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/media_type.h"
#include "python/module/core_value_kinds.h"
#include "solid/structure3d.h"

namespace kelvara {

// The three functions here take a pointer that already names the concrete class, so the Python
// type is fixed at the call. A caller that holds only a base Structure3D pointer goes through
// structure3d_to_python, which picks the type from the kind.
PyObject* constructive_solid_to_python(const std::shared_ptr<velt::ConstructiveSolid>& solid) {
    return wrap(solid, &constructive_solid_type);
}
PyObject* extruded_to_python(const std::shared_ptr<velt::Extruded>& solid) { return wrap(solid, &extruded_type); }
PyObject* polyhedron_to_python(const std::shared_ptr<velt::Polyhedron>& solid) {
    return wrap(solid, &polyhedron_type);
}

// Gives null, with no message of its own, for a null object or one that is no solid. Callers
// choose the error text: the operators raise RuntimeError, the operand parsers TypeError.
std::shared_ptr<velt::Structure3D> structure3d_from_python(PyObject* object) {
    if (!object) return nullptr;
    // PyObject_TypeCheck also accepts Python subclasses of the three types. A new solid type has
    // to be added to this test and to the switch in structure3d_to_python, or its objects are
    // refused as operands.
    if (PyObject_TypeCheck(object, &polyhedron_type) || PyObject_TypeCheck(object, &extruded_type) ||
        PyObject_TypeCheck(object, &constructive_solid_type))
        return share_of<velt::Structure3D>(object);
    return nullptr;
}

// The Python type follows the kind stored in the core object, so a list of mixed operands gives
// each element its own class. A null pointer and an unlisted kind both end in the RuntimeError
// below.
PyObject* structure3d_to_python(const std::shared_ptr<velt::Structure3D>& structure) {
    if (structure) {
        switch (structure->kind) {
            case velt::Structure3D::PolyhedronKind: return wrap(structure, &polyhedron_type);
            case velt::Structure3D::ExtrudedKind: return wrap(structure, &extruded_type);
            case velt::Structure3D::ConstructiveSolidKind: return wrap(structure, &constructive_solid_type);
            default: break;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
    return nullptr;
}

namespace {

constexpr char not_structures[] = "Operation can only be performed between 3D structures.";
constexpr char operation_message[] = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
constexpr char axis_message[] = "Argument 'axis' must be one of 'x', 'y', or 'z'.";
constexpr char face_message[] = "Argument 'face' must be a Rectangle, Circle, Polygon or Path.";
constexpr char invalid_created[] = "Created polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";
constexpr char invalid_mesh[] = "Polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";
// The position of a character is its operation code: '+' is 0, '*' is 1, '-' is 2 and '^' is 3.
// The operator functions and flatten_solid_operands use these codes as plain numbers, so the order
// must not change.
constexpr char operations[] = "+*-^";

using Vertices = std::vector<velt::Polyhedron::Vertex>;
using Triangles = std::vector<velt::Polyhedron::Triangle>;

// ---- Argument parsing ----

// One of "+*-^" as its operation code; ValueError otherwise.
bool parse_operation_text(const char* text, size_t size, int32_t& out) {
    // strchr also matches the terminating zero of its string, so a one-character text holding NUL
    // would be found at index 4. The test of text[0] keeps that out, and the size test refuses
    // empty and longer texts such as "+-".
    const char* found = size == 1 && text[0] ? std::strchr(operations, text[0]) : nullptr;
    if (!found) {
        PyErr_SetString(PyExc_ValueError, operation_message);
        return false;
    }
    // For "-" the pointer difference is 2, the code that solid_difference passes to new_solid.
    out = static_cast<int32_t>(found - operations);
    return true;
}

// Either case is accepted and becomes 0, 1 or 2; "Z" gives 2. On failure `out` is untouched, so
// the caller's default must not be used after a false return.
bool parse_axis_text(const char* text, size_t size, int32_t& out) {
    if (size == 1) {
        switch (text[0]) {
            case 'x': case 'X': out = 0; return true;
            case 'y': case 'Y': out = 1; return true;
            case 'z': case 'Z': out = 2; return true;
            default: break;
        }
    }
    PyErr_SetString(PyExc_ValueError, axis_message);
    return false;
}

// A str attribute value read through `Parse` (operation or axis); the messages name the attribute.
template <AttributeName What, auto Parse>
bool text_value(PyObject* value, int32_t& out) {
    // The constructors get their text from PyArg_ParseTupleAndKeywords, which checks the type
    // itself. An attribute setter receives an arbitrary object, so the check is made here before
    // the UTF-8 call.
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a string.", What.text);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // The text is null when the string has no UTF-8 form, for example with a lone surrogate;
    // Python has set the error by then and Parse is not run. The size goes along because the text
    // may hold NUL characters.
    return text && Parse(text, static_cast<size_t>(size), out);
}

// Both values of a pair in database units (finite and in range), in the given order.
bool parse_length_pair(PyObject* value, const char* name, bool required, std::array<int64_t, 2>& out) {
    Point point;
    velt::IntVec2 scaled;
    // The pair is read as a point first and scaled second, so limits and dilations get the same
    // finite and range checks as planar coordinates. `out` is written only after both steps
    // succeed.
    if (!parse_point(value, name, required, point) || !database_point(point, scaled)) return false;
    out = {scaled[0], scaled[1]};
    return true;
}

bool parse_limits(PyObject* value, std::array<int64_t, 2>& out) {
    if (!parse_length_pair(value, "limits", true, out)) return false;
    // Limits are kept in ascending order whichever way they are given: (5, -1) is stored as (-1,
    // 5). The constructor and the attribute setter both come through here, so both keep this rule.
    if (out[0] > out[1]) std::swap(out[0], out[1]);
    return true;
}

// Offers the medium of each accepted operand, in order, while the solid has none.
void capture_medium(const std::shared_ptr<velt::Structure3D>& operand, std::shared_ptr<velt::Medium>* capture) {
    // Once a medium is held the later operands are ignored, so an explicit medium argument wins
    // over those of the operands. The cast gives null for an operand without a medium and for one
    // of another class, and the search then goes on to the next operand.
    if (capture && !*capture && dynamic_cast<const ZentrelBaseModel*>(operand->medium.get()))
        *capture = operand->medium;
}

// Accepts one solid or an iterable of solids. The constructor passes `capture` to pick up a
// default medium; the attribute setter passes null, so replacing operands leaves the medium of the
// solid alone.
bool parse_solid_operands(PyObject* value, const char* name, velt::SolidSet& out,
                          std::shared_ptr<velt::Medium>* capture) {
    out.clear();
    // A single solid is tried before iteration, so it needs no list around it and becomes a set of
    // one.
    if (auto solid = structure3d_from_python(value)) {
        capture_medium(solid, capture);
        out.insert(std::move(solid));
        return true;
    }
    // The failed attempt to read a single solid must leave no pending error, since the iteration
    // that follows runs Python code and reports its own.
    PyErr_Clear();
    auto not_iterable = [name] {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be either a 3D structure or an iterable of those.", name);
    };
    bool parsed = parse_iterable_items(value, not_iterable, [&](PyObject* item) {
        auto solid = structure3d_from_python(item);
        if (!solid) {
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be 3D structures.", name);
            return false;
        }
        capture_medium(solid, capture);
        // The medium is offered before the move, because `solid` is empty afterwards. Insertion
        // goes into a set, so the operands are not a plain record of the sequence that was passed.
        out.insert(std::move(solid));
        return true;
    });
    // A bad item in the middle of the iterable leaves the earlier ones inserted, so the set is
    // emptied and a failed call never hands back part of the operands.
    if (!parsed) out.clear();
    return parsed;
}

// True when `target` is one of the solids or is reached through their nested operands.
bool reaches(const velt::SolidSet& solids, const velt::Structure3D* target) {
    // An explicit stack replaces recursion, so a deeply nested combination cannot exhaust the call
    // stack. Raw pointers are enough because `solids` holds the roots and each combined solid
    // holds its operands during the walk.
    std::vector<const velt::Structure3D*> pending;
    std::unordered_set<const velt::Structure3D*> seen;
    for (const auto& solid : solids) pending.push_back(solid.get());
    while (!pending.empty()) {
        const velt::Structure3D* solid = pending.back();
        pending.pop_back();
        if (solid == target) return true;
        // A solid shared by several combinations is expanded once, which keeps the walk linear in
        // the number of distinct solids and links instead of growing with the number of paths.
        // Extruded and Polyhedron have no operands and end their branch.
        if (!seen.insert(solid).second || solid->kind != velt::Structure3D::ConstructiveSolidKind) continue;
        const auto* combined = static_cast<const velt::ConstructiveSolid*>(solid);
        for (const auto* set : {&combined->operand1, &combined->operand2})
            for (const auto& operand : *set) pending.push_back(operand.get());
    }
    return false;
}

// Reads an (n, 3) numeric numpy array whole: true with `converted` set when it converts under
// numpy's safe casting to `type_number`; false (no error) when the value must be read item by item.
bool numpy_rows(PyObject* value, int type_number, PyRef& converted) {
    if (!PyArray_Check(value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    int element = PyArray_TYPE(array);
    // Object and string arrays are left to the item-by-item path, which converts each element with
    // its own error messages. Booleans are let through because numpy does not count them among the
    // number types.
    if (PyArray_NDIM(array) != 2 || !(PyTypeNum_ISNUMBER(element) || PyTypeNum_ISBOOL(element))) return false;
    // PyArray_FromAny takes over the reference to the descriptor, so it is not released here. No
    // force-cast flag is given, so a float array is refused for an integer target rather than
    // truncated. The contiguous, aligned result lets callers read row i, column k at 3 * i + k or
    // copy the whole block.
    PyObject* result = PyArray_FromAny(value, PyArray_DescrFromType(type_number), 2, 2,
                                       NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
    if (!result) {
        // A refused cast is no failure of the call: the error is dropped because the caller goes
        // on to read the same value item by item.
        PyErr_Clear();
        return false;
    }
    // The width is checked on the converted array, which is sure to have two dimensions. A shape
    // such as (4, 2) goes back to the item reader, which then reports the row that does not fit.
    if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(result), 1) != 3) {
        Py_DECREF(result);
        return false;
    }
    converted = PyRef(result);
    return true;
}

// Items of a sequence read by `read_item` (under an empty name); an item that fails gives
// RuntimeError "Error parsing item '<name>[i]'.".
template <class Item, class Reader>
bool parse_items(PyObject* value, const char* name, std::vector<Item>& out, Reader read_item) {
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    Py_ssize_t count = PySequence_Size(value);
    if (count < 0) return false;
    out.reserve(reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(value, i));
        // Each item is value-initialized, and `out` gets it only after the reader accepts it. On
        // failure the items read before it stay in `out`, so callers must not use the vector after
        // a false return.
        Item parsed{};
        if (!item || !read_item(item.get(), parsed)) return item_error(name, size_t(i));
        out.push_back(parsed);
    }
    return true;
}

bool required_value(PyObject* value, const char* name) {
    // A null pointer, which is what a setter gets when an attribute is deleted, is treated like
    // None.
    if (value && value != Py_None) return true;
    PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return false;
}

// 3D points in database units; every coordinate finite and within the coordinate range.
bool parse_vertices(PyObject* value, const char* name, Vertices& out) {
    out.clear();
    std::vector<std::array<double, 3>> points;
    // All points are read as doubles before any is scaled, so errors in the shape of the input are
    // reported ahead of coordinates outside the range.
    if (!parse_3d_point_sequence(value, name, true, points)) return false;
    // The vector has its full size before the scaling loop, so after an out-of-range coordinate it
    // holds a mix of converted and zero entries. Both callers pass a local vector and drop it on
    // failure.
    out.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            if (!to_database_checked(points[i][k], out[i][k])) return false;
    return true;
}

// Reads one triangle from any value parse_triple accepts. Only the form of the indices is checked
// here; whether they point at existing vertices is decided later by check_mesh, once the vertices
// are known too.
bool parse_index_triple(PyObject* value, const char* name, bool required, velt::Polyhedron::Triangle& out) {
    return parse_triple(value, name, required, out, [](PyObject* item, uint64_t& index) {
        index = PyLong_AsUnsignedLongLong(item);
        // The conversion signals failure with the largest unsigned value, which is also a legal
        // result, so only the error flag tells them apart. A Python int of -1 sets OverflowError
        // here and thus ends as an item error, unlike -1 in an integer array.
        return !PyErr_Occurred();
    });
}

// How reading triangle indices ended: `negative` for an integer array holding a negative index,
// which no mesh can use (no error is set; the caller raises its invalid-mesh error).
enum class TrianglesRead { read, failed, negative };

// Three routes in turn: signed integer arrays through int64, other numeric arrays through uint64,
// and everything else item by item. Signed arrays need their own route because numpy does not
// count int64 to uint64 as a safe cast, so they would otherwise be read one Python object at a
// time.
TrianglesRead parse_triangles(PyObject* value, const char* name, Triangles& out) {
    out.clear();
    if (!required_value(value, name)) return TrianglesRead::failed;
    // Integer arrays of any signedness (numpy's default integer is signed) are taken whole.
    if (PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 2 &&
        PyTypeNum_ISSIGNED(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)))) {
        PyRef rows;
        if (numpy_rows(value, NPY_INT64, rows)) {
            auto* array = reinterpret_cast<PyArrayObject*>(rows.get());
            const auto* data = static_cast<const int64_t*>(PyArray_DATA(array));
            size_t count = static_cast<size_t>(PyArray_DIM(array, 0));
            out.resize(count);
            for (size_t i = 0; i < count; ++i)
                for (size_t k = 0; k < 3; ++k) {
                    int64_t index = data[3 * i + k];
                    // The sign is tested before the conversion to unsigned, where -1 would turn
                    // into 18446744073709551615. Clearing `out` keeps the rows already converted
                    // from being taken for a mesh.
                    if (index < 0) {
                        out.clear();
                        return TrianglesRead::negative;
                    }
                    out[i][k] = static_cast<uint64_t>(index);
                }
            return TrianglesRead::read;
        }
    }
    PyRef rows;
    if (numpy_rows(value, NPY_UINT64, rows)) {
        auto* array = reinterpret_cast<PyArrayObject*>(rows.get());
        out.resize(static_cast<size_t>(PyArray_DIM(array, 0)));
        // A row of the array is three packed uint64 values, and the copy relies on Triangle having
        // the same size and layout. An empty array copies zero bytes.
        std::memcpy(out.data(), PyArray_DATA(array), out.size() * sizeof(out[0]));
        return TrianglesRead::read;
    }
    // Lists, tuples and arrays the numeric routes declined end here. The inner name is empty
    // because parse_items adds the position, as in 'triangles[4]'.
    bool ok = parse_items(value, name, out, [](PyObject* item, velt::Polyhedron::Triangle& triangle) {
        return parse_index_triple(item, "", true, triangle);
    });
    return ok ? TrianglesRead::read : TrianglesRead::failed;
}

// 0 for a mesh whose indices were read (none negative), are in range and which is closed; else
// RuntimeError `message` and -1.
int check_mesh(const velt::Polyhedron& mesh, const char* message, bool indices_read = true) {
    // The index test comes before the closedness test and stops it for a mesh with bad indices.
    // With `indices_read` false neither runs, and the mesh, which was not changed, is not blamed
    // on its own content.
    if (indices_read && mesh.indices_valid() && mesh.is_closed()) return 0;
    PyErr_SetString(PyExc_RuntimeError, message);
    return -1;
}

// ---- Arrays ----

PyObject* return_array(int type_number, npy_intp rows, npy_intp columns, const void* data, size_t item_size) {
    // A `columns` of 0 asks for a one-dimensional array, in which case only the first dimension is
    // used and each row counts as one item.
    npy_intp dims[2] = {rows, columns};
    PyObject* array = new_return_array(columns ? 2 : 1, dims, type_number);
    if (!array) return nullptr;
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes. `item_size` has to match `type_number`, since the byte count comes from it and
    // not from the array.
    if (rows) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), data,
                          static_cast<size_t>(rows) * static_cast<size_t>(columns ? columns : 1) * item_size);
    return array;
}

// ---- Shared members ----

template <class T>
T* solid_of(PyObject* self) {
    // Null means the object has no usable core; each member that calls this returns its failure
    // value at once, before touching the solid.
    return self_core<T>(self);
}

PyObject* get_medium(PyObject* self, void*) {
    auto* solid = solid_of<velt::Structure3D>(self);
    if (!solid) return nullptr;
    return base_model_object(solid->medium, true);
}

int set_medium(PyObject* self, PyObject* value, void*) {
    auto* solid = solid_of<velt::Structure3D>(self);
    if (!solid) return -1;
    KELVARA_TRY
    // Deleting installs a medium without an object.
    solid->medium = make_zentrel_base_model(value);
    return 0;
    KELVARA_CATCH(-1)
}

// Works on the core objects, so two Python wrappers of one core are equal without looking at its
// content. The comparison of content may compare media and thereby run Python code, which can
// raise.
bool solid_equal(PyObject* a, PyObject* b) {
    auto* x = core_of<velt::Structure3D>(a);
    auto* y = core_of<velt::Structure3D>(b);
    return x == y || velt::structure3d_equal(*x, *y);
}

template <PyTypeObject* type>
PyObject* solid_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, type, solid_equal);
}

// Both copy forms end here; `deep` decides whether operands and faces are cloned too. The clone
// comes back as a base pointer, so structure3d_to_python restores the Python type from its kind.
PyObject* copy_solid(PyObject* self, bool deep) {
    auto solid = share_of<velt::Structure3D>(self);
    if (!solid) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
        return nullptr;
    }
    KELVARA_TRY
    velt::CopyContext context;
    return structure3d_to_python(solid->clone(deep, context));
    KELVARA_CATCH(nullptr)
}

using SolidCopies = ShallowOrDeepCopies<copy_solid>;

// The shared pointer keeps the core alive while the solver objects are built, even if Python code
// run on the way gives `self` another core. It is dereferenced only after check_initialized has
// passed.
PyObject* structure3d_to_zentrel(PyObject* self, PyObject*) {
    auto solid = share_of<velt::Structure3D>(self);
    if (!check_initialized(self)) return nullptr;
    KELVARA_TRY
    PyRef geometry(structure3d_to_zentrel_geometry(solid));
    // The geometry is held by a PyRef and lent to the call, so it is released on both the normal
    // and the exception path.
    return zentrel_structure(geometry.get(), solid->medium);
    KELVARA_CATCH(nullptr)
}

// ---- Operators ----

using SolidPtr = std::shared_ptr<velt::Structure3D>;

// The operand set a solid contributes: the members of a plain union, else the solid itself.
velt::SolidSet flatten_solid_operands(const SolidPtr& solid) {
    if (solid->kind == velt::Structure3D::ConstructiveSolidKind) {
        const auto& combined = static_cast<const velt::ConstructiveSolid&>(*solid);
        int32_t op = combined.operation;
        // Besides a real union, some combinations equal the union of one side: with nothing on the
        // left, '^' leaves operand2, and with nothing on the right, '-' and '^' leave operand1. An
        // empty left side under '-' and any intersection are not listed, since their result is not
        // the union of their members.
        if (op == 0 || (op == 3 && combined.operand1.empty()) || ((op == 2 || op == 3) && combined.operand2.empty())) {
            // In each accepted case the union of both sets is the answer, because the side that
            // does not count is empty. Only one level is opened: for A + (B - C) the members are A
            // and the solid B - C.
            velt::SolidSet result = combined.operand1;
            result.insert(combined.operand2.begin(), combined.operand2.end());
            return result;
        }
    }
    // A solid that is no plain union stays whole, as the only member of its set, so its own
    // operation is kept inside the new combination.
    return {solid};
}

PyObject* new_solid(velt::SolidSet operand1, velt::SolidSet operand2, int32_t operation,
                    const std::shared_ptr<velt::Medium>& medium) {
    return constructive_solid_to_python(std::make_shared<velt::ConstructiveSolid>(
        std::move(operand1), std::move(operand2), operation, medium));
}

// Both operands as core solids; RuntimeError for anything else.
bool operands(PyObject* a, PyObject* b, SolidPtr& left, SolidPtr& right) {
    // Python calls the slot when either side is a solid, so `a` can be the foreign object. The
    // answer to one is an error and not NotImplemented, which keeps Python from trying the other
    // type's reflected operator afterwards.
    left = structure3d_from_python(a);
    right = structure3d_from_python(b);
    if (left && right) return true;
    PyErr_SetString(PyExc_RuntimeError, not_structures);
    return false;
}

// structure3d_equal of the two, or -1 with the Python error a medium comparison raised.
int operands_equal(const SolidPtr& left, const SolidPtr& right) {
    bool equal = left == right || velt::structure3d_equal(*left, *right);
    // The comparison returns a plain bool and cannot report a failure, so the error flag is read
    // after it. Without this an exception raised by a medium would surface at some later,
    // unrelated call.
    if (PyErr_Occurred()) return -1;
    return equal ? 1 : 0;
}

// False counts as zero as well, because bool is a subclass of int. A float 0.0 does not, and
// adding it to a solid raises the usual operand error.
bool is_int_zero(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    return overflow == 0 && value == 0;
}

// A binary operator of solids: both operands read (RuntimeError otherwise), then an operand
// equal to the other answered by the left operand or by None (`EqualIsLeft`), else `Combine`
// of the two builds the result.
template <bool EqualIsLeft, PyObject* (*Combine)(const SolidPtr&, const SolidPtr&)>
PyObject* solid_operator(PyObject* a, PyObject* b) {
    SolidPtr left, right;
    if (!operands(a, b, left, right)) return nullptr;
    KELVARA_TRY
    int equal = operands_equal(left, right);
    if (equal < 0) return nullptr;
    // Equality is by content, so two separately built but equal solids take this path. A + A and A
    // * A return the left object itself with a new reference, not a copy; A - A and A ^ A give
    // None, since a combination without operands is not allowed.
    if (equal) return Py_NewRef(EqualIsLeft ? a : Py_None);
    return Combine(left, right);
    KELVARA_CATCH(nullptr)
}

PyObject* solid_sum(const SolidPtr& left, const SolidPtr& right) {
    velt::SolidSet q = flatten_solid_operands(right);
    // A left union's set shares its member list, so growing a sum costs the size of q only.
    velt::SolidSet p = flatten_solid_operands(left);
    // (A + B) + (C + D) becomes one union of A, B, C and D instead of a tree, so a long sum stays
    // flat. Members already in p are not added twice.
    p.insert(q.begin(), q.end());
    return new_solid(std::move(p), {}, 0, left->medium);
}

// Members of the left union that are also subtracted are removed first: (A + B) - B gives A - B. B
// still has to stay in q, because it may overlap A.
PyObject* solid_difference(const SolidPtr& left, const SolidPtr& right) {
    velt::SolidSet q = flatten_solid_operands(right);
    velt::SolidSet p;
    for (const auto& member : flatten_solid_operands(left))
        if (!q.count(member)) p.insert(member);
    // With each left member also on the right, as in A - (A + B), nothing can remain and None is
    // the result.
    if (p.empty()) Py_RETURN_NONE;
    return new_solid(std::move(p), std::move(q), 2, left->medium);
}

PyObject* solid_intersection(const SolidPtr& left, const SolidPtr& right) {
    velt::SolidSet p = flatten_solid_operands(left);
    velt::SolidSet q = flatten_solid_operands(right);
    // (A + B) * (B + A) has the same members on both sides, so the result is the union A + B and
    // needs no intersection. solid_operator does not settle each such case beforehand, since a
    // union and the flattened members of another form can agree here.
    if (p.same_members(q)) return new_solid(std::move(p), {}, 0, left->medium);
    return new_solid(std::move(p), std::move(q), 1, left->medium);
}

PyObject* solid_symmetric_difference(const SolidPtr& left, const SolidPtr& right) {
    velt::SolidSet p = flatten_solid_operands(left);
    velt::SolidSet q = flatten_solid_operands(right);
    // Only identical sets cancel. A member common to both must otherwise stay: in (A + B) ^ (B +
    // C), a point inside A and B but outside C lies in both unions and is excluded, while A ^ C
    // would include it.
    if (p.same_members(q)) Py_RETURN_NONE;
    return new_solid(std::move(p), std::move(q), 3, left->medium);
}

// A sum with the int 0 is the other operand, so that sum() of solids starts from 0.
PyObject* structure3d_add(PyObject* a, PyObject* b) {
    // At least one side is a solid when this slot runs, so once one side is 0 the other can be
    // returned without a check. The result is the same object and not a copy.
    if (is_int_zero(b)) return Py_NewRef(a);
    if (is_int_zero(a)) return Py_NewRef(b);
    return solid_operator<true, solid_sum>(a, b);
}

// One table serves the three types, so an Extruded and a Polyhedron combine as freely as two of a
// kind. The flag of each entry is the answer for equal operands: true returns the left one, false
// returns None.
PyNumberMethods solid_number_methods = [] {
    PyNumberMethods methods{};
    methods.nb_add = structure3d_add;
    methods.nb_subtract = solid_operator<false, solid_difference>;
    methods.nb_multiply = solid_operator<true, solid_intersection>;
    methods.nb_xor = solid_operator<false, solid_symmetric_difference>;
    return methods;
}();

constexpr char copy_doc[] =
    "copy(deep=False)\n\nCreate a copy of this structure.\n\n"
    "Args:\n    deep (bool): If set, operands and faces are copied too; otherwise they are shared.\n\n"
    "Returns:\n    New copy.";
// A polyhedron has no operands or face that a copy could share, so its copy() takes no `deep`
// argument.
constexpr char polyhedron_copy_doc[] = "copy()\n\nCreate a copy of this polyhedron.\n\nReturns:\n    New copy.";
constexpr char to_zentrel_doc[] =
    "to_zentrel()\n\nSolver structure of this 3D structure.\n\nReturns:\n    The solver Structure with the "
    "geometry and medium of this object.";
constexpr char medium_doc[] = "Medium of the structure (a solver medium).";

// Expands to rows of a getset table and ends without a comma, so each table writes one after it.
// The rows must come before the null row that ends the table.
#define KELVARA_SOLID_GETSET                                                          \
    KELVARA_WRAPPER_GETSET, {"medium", get_medium, set_medium, medium_doc, nullptr}

// Holds the methods common to the three types. copy() is left out because its signature differs:
// solid_methods accepts `deep`, polyhedron_methods takes no arguments.
#define KELVARA_SOLID_METHODS                                                                   \
    {"__copy__", SolidCopies::shallow, METH_NOARGS, nullptr},                                   \
    {"__deepcopy__", KELVARA_METHOD(SolidCopies::deep), METH_VARARGS | METH_KEYWORDS, nullptr}, \
    {"to_zentrel", reinterpret_cast<PyCFunction>(structure3d_to_zentrel), METH_NOARGS, to_zentrel_doc}

// The methods of ConstructiveSolid and Extruded, whose copies may be deep.
PyMethodDef solid_methods[] = {
    {"copy", KELVARA_METHOD(SolidCopies::copy), METH_VARARGS | METH_KEYWORDS, copy_doc},
    KELVARA_SOLID_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// ---- ConstructiveSolid ----

int constructive_solid_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "medium", nullptr};
    PyObject *operand1_object = nullptr, *operand2_object = nullptr, *medium_object = nullptr;
    const char* operation_text = nullptr;
    Py_ssize_t operation_size = 0;
    // "s#" returns the text with its length and allows NUL characters inside, which is why the
    // length is handed to parse_operation_text. The medium is the one optional argument, and its
    // pointer stays null when it is omitted.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOs#|O:ConstructiveSolid", const_cast<char**>(keywords),
                                     &operand1_object, &operand2_object, &operation_text, &operation_size,
                                     &medium_object))
        return -1;
    KELVARA_TRY
    int32_t operation = 0;
    if (!parse_operation_text(operation_text, static_cast<size_t>(operation_size), operation)) return -1;
    std::shared_ptr<velt::Medium> medium;
    // None and an omitted medium both leave the pointer empty, which is the condition under which
    // capture_medium looks for one among the operands.
    if (medium_object && medium_object != Py_None) medium = make_zentrel_base_model(medium_object);
    velt::SolidSet operand1, operand2;
    // operand1 is read before operand2, and both share one capture pointer, so a medium found in
    // operand1 has priority over one in operand2.
    if (!parse_solid_operands(operand1_object, "operand1", operand1, &medium) ||
        !parse_solid_operands(operand2_object, "operand2", operand2, &medium))
        return -1;
    // One side may be empty, for example [] as the second operand, but not both.
    if (operand1.empty() && operand2.empty()) {
        PyErr_SetString(PyExc_ValueError, "ConstructiveSolid requires at least 1 operand.");
        return -1;
    }
    // The core object is created here, so it cannot occur among its own operands and no cycle
    // check is needed, unlike in set_operands. It is attached only after all arguments have been
    // accepted.
    wrapper_attach(self, std::make_shared<velt::ConstructiveSolid>(std::move(operand1), std::move(operand2),
                                                                   operation, std::move(medium)));
    return 0;
    KELVARA_CATCH(-1)
}

// Serves both operand attributes: the closure is null in the row of operand1 and set in that of
// operand2, and only this difference counts, not the text it points to.
PyObject* get_operands(PyObject* self, void* closure) {
    auto* solid = solid_of<velt::ConstructiveSolid>(self);
    if (!solid) return nullptr;
    KELVARA_TRY
    // A copy shares the member list and keeps it whole while Python code run by the allocations
    // below replaces the solid's operands.
    const velt::SolidSet set = closure ? solid->operand2 : solid->operand1;
    // The list is built from the set on each read, so appending to it does not change the solid; a
    // changed list has to be assigned back to the attribute.
    return list_of(set, structure3d_to_python);
    KELVARA_CATCH(nullptr)
}

int set_operands(PyObject* self, PyObject* value, void* closure) {
    const char* name = closure ? "operand2" : "operand1";
    auto* solid = solid_of<velt::ConstructiveSolid>(self);
    if (!solid) return -1;
    if (refuse_delete(value, name)) return -1;
    KELVARA_TRY
    velt::SolidSet set;
    // The new operands are parsed into a local set, and the old ones are replaced only after the
    // cycle check, so a failed assignment leaves the solid as it was. For S = A + B, assigning [S
    // - C] is refused, because S is reached through the difference.
    if (!parse_solid_operands(value, name, set, nullptr)) return -1;
    // A solid inside its own operands would make the operand tree endless.
    if (reaches(set, solid)) {
        PyErr_SetString(PyExc_ValueError, "A ConstructiveSolid cannot be its own operand.");
        return -1;
    }
    (closure ? solid->operand2 : solid->operand1) = std::move(set);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_operation(PyObject* self, void*) {
    auto* solid = solid_of<velt::ConstructiveSolid>(self);
    if (!solid) return nullptr;
    char symbol = solid->operation_symbol();
    // The string is built with an explicit length, so a zero symbol gives an empty string instead
    // of one holding a NUL character.
    return PyUnicode_FromStringAndSize(&symbol, symbol ? 1 : 0);
}

using SolidOperation = MemberAccessors<solid_of<velt::ConstructiveSolid>, &velt::ConstructiveSolid::operation>;

PyGetSetDef constructive_solid_getset[] = {
    KELVARA_SOLID_GETSET,
    {"operand1", get_operands, set_operands, "list: First operand set.", nullptr},
    {"operand2", get_operands, set_operands, "list: Second operand set.", const_cast<char*>("2")},
    {"operation", get_operation, SolidOperation::set_object_first<text_value<"operation", parse_operation_text>>,
     "str: Boolean operation: '+', '*', '-' or '^'.", const_cast<char*>("operation")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char constructive_solid_doc[] =
    "ConstructiveSolid(operand1, operand2, operation, medium=None)\n\n"
    "Boolean combination of 3D structures: the union of operand1 combined with the union of operand2.\n\n"
    "Args:\n"
    "    operand1 (3D structure or iterable of 3D structures): First operand set.\n"
    "    operand2 (3D structure or iterable of 3D structures): Second operand set.\n"
    "    operation (str): '+' (union), '*' (intersection), '-' (difference) or '^' (symmetric difference).\n"
    "    medium: Solver medium; by default the medium of the first operand that has one.";

// ---- Extruded ----

int extruded_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"medium", "face", "limits", "dilations", "axis", nullptr};
    PyObject *medium_object = nullptr, *face_object = nullptr, *limits_object = nullptr, *dilations_object = nullptr;
    const char* axis_text = nullptr;
    Py_ssize_t axis_size = 0;
    // The strings are borrowed from the argument objects. `axis_text` stays null when the argument
    // is omitted, and the preset value 2, the z axis, then applies.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Os#:Extruded", const_cast<char**>(keywords),
                                     &medium_object, &face_object, &limits_object, &dilations_object, &axis_text,
                                     &axis_size))
        return -1;
    KELVARA_TRY
    int32_t axis = 2;
    if (axis_text && !parse_axis_text(axis_text, static_cast<size_t>(axis_size), axis)) return -1;
    std::array<int64_t, 2> limits{}, dilations{};
    // Limits are required and sorted, whereas dilations may be left out and keep their order,
    // since the first belongs to the lower limit and the second to the upper one.
    if (!parse_limits(limits_object, limits) || !parse_length_pair(dilations_object, "dilations", false, dilations))
        return -1;
    std::shared_ptr<velt::Structure> face = structure_from_python(face_object);
    if (!face) {
        PyErr_SetString(PyExc_TypeError, face_message);
        return -1;
    }
    // The medium is converted last, after the other arguments have been accepted. A failure there
    // leaves `self` without the new solid.
    wrapper_attach(self, std::make_shared<velt::Extruded>(std::move(face), limits, dilations, axis,
                                                          make_zentrel_base_model(medium_object)));
    return 0;
    KELVARA_CATCH(-1)
}

// The face is replaced only when the new value was recognized, so a TypeError leaves the old one
// in place.
int set_face(PyObject* self, PyObject* value, void*) {
    auto* solid = solid_of<velt::Extruded>(self);
    if (!solid) return -1;
    if (refuse_delete(value, "face")) return -1;
    std::shared_ptr<velt::Structure> face = structure_from_python(value);
    if (!face) {
        PyErr_SetString(PyExc_TypeError, face_message);
        return -1;
    }
    solid->face = std::move(face);
    return 0;
}

// Values are stored as integers in database units and converted to user units on each read. The
// array is made from two values and has no link to the solid, so writing to its elements does not
// change the limits or dilations.
PyObject* get_length_pair(PyObject* self, void* closure) {
    auto* solid = solid_of<velt::Extruded>(self);
    if (!solid) return nullptr;
    KELVARA_TRY
    const auto& pair = closure ? solid->dilations : solid->limits;
    return user_values_array({pair[0], pair[1]});
    KELVARA_CATCH(nullptr)
}

// The pair is parsed into a local first, so a bad value leaves the stored one unchanged. Both
// attributes require a value here, although the constructor lets dilations be omitted.
int set_length_pair(PyObject* self, PyObject* value, void* closure) {
    auto* solid = solid_of<velt::Extruded>(self);
    if (!solid) return -1;
    KELVARA_TRY
    std::array<int64_t, 2> pair{};
    if (closure) {
        if (!parse_length_pair(value, "dilations", true, pair)) return -1;
        solid->dilations = pair;
    } else {
        if (!parse_limits(value, pair)) return -1;
        solid->limits = pair;
    }
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* axis_text(const int32_t& axis) {
    static const char* const names[3] = {"x", "y", "z"};
    // The bounds are tested before the table is indexed, so a stored axis outside 0 to 2 reads as
    // an empty string.
    return PyUnicode_FromString(axis >= 0 && axis < 3 ? names[axis] : "");
}

using ExtrudedAxis = MemberAccessors<solid_of<velt::Extruded>, &velt::Extruded::axis>;
using ExtrudedFace = MemberAccessors<solid_of<velt::Extruded>, &velt::Extruded::face>;

PyGetSetDef extruded_getset[] = {
    KELVARA_SOLID_GETSET,
    {"face", ExtrudedFace::get<structure_to_python>, set_face, "Planar structure that is extruded.", nullptr},
    {"limits", get_length_pair, set_length_pair, "ndarray: Lower and upper extrusion limits.", nullptr},
    {"dilations", get_length_pair, set_length_pair, "ndarray: Face dilations at the lower and upper limits.",
     const_cast<char*>("dilations")},
    {"axis", ExtrudedAxis::get<axis_text>, ExtrudedAxis::set_object_first<text_value<"axis", parse_axis_text>>,
     "str: Extrusion axis: 'x', 'y' or 'z'.", const_cast<char*>("axis")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char extruded_doc[] =
    "Extruded(medium, face, limits, dilations=(0, 0), axis='z')\n\n"
    "Planar structure extruded along an axis.\n\n"
    "Args:\n"
    "    medium: Solver medium of the solid.\n"
    "    face (Rectangle, Circle, Polygon or Path): Extruded face.\n"
    "    limits (Sequence[float]): Extrusion limits along the axis.\n"
    "    dilations (Sequence[float]): Face dilation at the lower and at the upper limit (negative erodes).\n"
    "    axis (str): Extrusion axis: 'x', 'y' or 'z'.";

// ---- Polyhedron ----

int polyhedron_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"medium", "vertices", "triangles", nullptr};
    PyObject *medium_object = nullptr, *vertices_object = nullptr, *triangles_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Polyhedron", const_cast<char**>(keywords), &medium_object,
                                     &vertices_object, &triangles_object))
        return -1;
    KELVARA_TRY
    Vertices vertices;
    Triangles triangles;
    // Vertices are read before triangles, so with errors in both arguments the one about the
    // vertices is raised.
    if (!parse_vertices(vertices_object, "vertices", vertices)) return -1;
    TrianglesRead read = parse_triangles(triangles_object, "triangles", triangles);
    if (read == TrianglesRead::failed) return -1;
    // parse_triangles sets no error for a negative index. Returning -1 without setting one here
    // would make Python report a SystemError.
    if (read == TrianglesRead::negative) {
        PyErr_SetString(PyExc_RuntimeError, invalid_created);
        return -1;
    }
    auto mesh = std::make_shared<velt::Polyhedron>(make_zentrel_base_model(medium_object), std::move(vertices),
                                                   std::move(triangles));
    wrapper_attach(self, mesh);
    // `mesh` was copied and not moved into the wrapper, so it can still be used for the check. The
    // check needs the vertices and triangles together, which is why it runs on the finished
    // object.
    return check_mesh(*mesh, invalid_created);
    KELVARA_CATCH(-1)
}

PyObject* get_vertices(PyObject* self, void*) {
    auto* mesh = solid_of<velt::Polyhedron>(self);
    if (!mesh) return nullptr;
    KELVARA_TRY
    std::vector<double> values;
    values.reserve(mesh->vertices.size() * 3);
    for (const auto& vertex : mesh->vertices)
        for (int64_t coordinate : vertex) values.push_back(velt::to_user(coordinate));
    // The doubles are copied into the array, so the temporary vector may go away and later changes
    // to the mesh do not show in an array handed out earlier. An empty mesh gives shape (0, 3).
    return return_array(NPY_FLOAT64, static_cast<npy_intp>(mesh->vertices.size()), 3, values.data(), sizeof(double));
    KELVARA_CATCH(nullptr)
}

int set_vertices(PyObject* self, PyObject* value, void*) {
    auto* mesh = solid_of<velt::Polyhedron>(self);
    if (!mesh) return -1;
    KELVARA_TRY
    Vertices vertices;
    if (!parse_vertices(value, "vertices", vertices)) return -1;
    // The new vertices are stored before the mesh is checked, so they stay in place even when the
    // check raises RuntimeError. Code that catches the error then holds a mesh with the new
    // vertices and the old triangles. A parse error, in contrast, changes nothing.
    mesh->vertices = std::move(vertices);
    return check_mesh(*mesh, invalid_mesh);
    KELVARA_CATCH(-1)
}

PyObject* get_triangles(PyObject* self, void*) {
    auto* mesh = solid_of<velt::Polyhedron>(self);
    if (!mesh) return nullptr;
    // Triangles are stored as uint64 indices and need no conversion, so the block is copied
    // directly from the vector. Like the vertices, the result is independent of the mesh.
    return return_array(NPY_UINT64, static_cast<npy_intp>(mesh->triangles.size()), 3, mesh->triangles.data(),
                        sizeof(uint64_t));
}

// Three outcomes: a parse failure keeps its own error and the old triangles, a negative index
// keeps the old triangles and raises the invalid-mesh error, and readable indices are stored and
// then checked against the current vertices.
int set_triangles(PyObject* self, PyObject* value, void*) {
    auto* mesh = solid_of<velt::Polyhedron>(self);
    if (!mesh) return -1;
    KELVARA_TRY
    Triangles triangles;
    TrianglesRead read = parse_triangles(value, "triangles", triangles);
    if (read == TrianglesRead::failed) return -1;
    // A negative index cannot be stored; the mesh stays as it was.
    if (read == TrianglesRead::read) mesh->triangles = std::move(triangles);
    return check_mesh(*mesh, invalid_mesh, read != TrianglesRead::negative);
    KELVARA_CATCH(-1)
}

// The file name is parsed before the core is looked up, so a wrong argument is reported first. A
// name with a NUL inside is refused before writing, because a C-style path would end at that
// character and name a different file.
PyObject* polyhedron_write_ply(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::string path;
    if (!parse_fs_path_argument(args, kwargs, "O&:write_ply", "filename", path)) return nullptr;
    auto* mesh = solid_of<velt::Polyhedron>(self);
    if (!mesh) return nullptr;
    KELVARA_TRY
    if (path.find('\0') != std::string::npos || !mesh->write_ply(path)) {
        PyErr_Format(PyExc_RuntimeError, "Error writing '%s'.", path.c_str());
        return nullptr;
    }
    // Returning `self` with a new reference lets calls be chained.
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyGetSetDef polyhedron_getset[] = {
    KELVARA_SOLID_GETSET,
    {"vertices", get_vertices, set_vertices, "ndarray: Vertex coordinates, shape (n, 3).", nullptr},
    {"triangles", get_triangles, set_triangles, "ndarray: Vertex indices of each triangle, shape (m, 3).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// copy is bound to the no-argument shallow form, so passing `deep` raises TypeError. __deepcopy__
// comes from the shared macro, so the copy module works with polyhedra as well.
PyMethodDef polyhedron_methods[] = {
    {"copy", SolidCopies::shallow, METH_NOARGS, polyhedron_copy_doc},
    KELVARA_SOLID_METHODS,
    {"write_ply", KELVARA_METHOD(polyhedron_write_ply), METH_VARARGS | METH_KEYWORDS,
     "write_ply(filename)\n\nWrite this polyhedron as an ASCII PLY file.\n\nArgs:\n    filename (str or "
     "PathLike): Output file name.\n\nReturns:\n    This polyhedron."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char polyhedron_doc[] =
    "Polyhedron(medium, vertices, triangles)\n\n"
    "Closed triangle mesh. The vertices of each triangle run counter-clockwise seen from outside.\n\n"
    "Args:\n"
    "    medium: Solver medium of the solid.\n"
    "    vertices (Sequence[Sequence[float]]): Vertex coordinates, shape (n, 3).\n"
    "    triangles (Sequence[Sequence[int]]): Vertex indices of each triangle, shape (m, 3).";

}  // namespace

namespace {

// Every solid type compares by content and takes the solid operators.
template <PyTypeObject* Type>
PyTypeObject make_solid_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                             initproc init) {
    // The comparison is instantiated once per type, because solid_richcompare needs the type
    // object as a template argument. The number table is shared by address and must outlive the
    // types, which its static storage ensures.
    return make_type({
        .name = name,
        .doc = doc,
        .compare = solid_richcompare<Type>,
        .methods = methods,
        .getset = getset,
        .init = init,
        .number = &solid_number_methods,
    });
}

}  // namespace

// Each type passes its own address as template argument while it is being initialized. That is
// allowed because the address of a static object is fixed before its value exists; nothing in the
// initializer may read the value.
PyTypeObject constructive_solid_type =
    make_solid_type<&constructive_solid_type>("kelvara.ConstructiveSolid", constructive_solid_doc,
                                              solid_methods, constructive_solid_getset,
                                              constructive_solid_init);
PyTypeObject extruded_type =
    make_solid_type<&extruded_type>("kelvara.Extruded", extruded_doc, solid_methods, extruded_getset, extruded_init);
PyTypeObject polyhedron_type = make_solid_type<&polyhedron_type>("kelvara.Polyhedron", polyhedron_doc,
                                                                 polyhedron_methods, polyhedron_getset, polyhedron_init);

namespace {
// Stored values: each solid keeps its own record kind.
InlineValueTypeRegistrar<velt::ConstructiveSolid, &constructive_solid_type, "ConstructiveSolid">
    register_constructive_solid(type_order::ConstructiveSolid, value_order::ConstructiveSolid,
                                velt::ConstructiveSolidTag);
// The registrars come after the type objects because dynamic initialization within one source file
// follows the order of definition, so the types are filled in before a registrar runs.
InlineValueTypeRegistrar<velt::Extruded, &extruded_type, "Extruded"> register_extruded(
    type_order::Extruded, value_order::Extruded, velt::ExtrudedTag);
InlineValueTypeRegistrar<velt::Polyhedron, &polyhedron_type, "Polyhedron"> register_polyhedron(
    type_order::Polyhedron, value_order::Polyhedron, velt::PolyhedronTag);
}  // namespace

}  // namespace kelvara
