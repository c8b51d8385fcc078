// Core classes that Python values may hold, beside those of core_value_kinds.cpp: each joins the
// value encoders with its own record writer and reader, its inline JSON form and its wrapper.
#include "core/expression.h"
#include "core/interpolator.h"
#include "core/random_variable.h"
#include "geometry/circle.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "python/core_value_kinds.h"
#include "python/expression_type.h"
#include "python/interpolator_type.h"
#include "python/path_type.h"
#include "python/random_variable_type.h"
#include "python/structure_methods.h"
#include "python/wrapper.h"
#include "base/kvx_stream.h"
#include "base/store.h"

namespace kelvara {

// Declared here because the addresses of these types serve as template arguments below.
extern PyTypeObject rectangle_type;
extern PyTypeObject circle_type;
extern PyTypeObject label_type;

namespace {

// Names of the classes in messages, as template arguments.
constexpr char expression_name[] = "Expression";
constexpr char rectangle_name[] = "Rectangle";
constexpr char circle_name[] = "Circle";
constexpr char polygon_name[] = "Polygon";
constexpr char path_name[] = "Path";
constexpr char label_name[] = "Label";
constexpr char interpolator_name[] = "Interpolator";
constexpr char random_variable_name[] = "RandomVariable";

// A class stored inline: its record in native streams, its own JSON object in store documents,
// and its get-or-create wrapper of type `Type`.
template <class T, PyTypeObject* Type, const char* Name>
struct InlineKind {
    // The initialisation check comes first because a subclass may skip the base initialiser and
    // leave the instance without a core. Null then makes each caller return its own failure value:
    // 0, a null JSON value or an empty string.
    static std::shared_ptr<T> share(PyObject* object) {
        if (!check_initialized(object)) return nullptr;
        return share_of<T>(object);
    }
    // Returns the location of the record in the stream, with 0 standing for failure.
    static uint64_t write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? stream.write_object(core, error, is_explicit) : 0;
    }
    // The inverse of write: the class name goes along with the read request, and the core that
    // comes back is wrapped as the registered Python type. Null means the read failed.
    static PyObject* read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
        auto core = stream.read_object<T>(location, error, true, Name);
        return core ? wrap(core, Type) : nullptr;
    }
    // A null JSON value is returned when the instance has no core.
    static nlohmann::json to_json(velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? T::to_json(*core, store, error) : nlohmann::json(nullptr);
    }
    static PyObject* from_json(velt::Store& store, const nlohmann::json& value, velt::ErrorHandler& error) {
        auto core = T::from_json(value, store, error);
        return core ? wrap(core, Type) : nullptr;
    }
    // Hands the object to the store instead of building its JSON here; empty text means there was
    // no core to save.
    static std::string save(velt::Store& store, PyObject* object, bool top, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? store.save_object(core, top, error) : std::string();
    }
    // Takes the base class pointer, unlike the readers above, which already hold the concrete
    // type.
    static PyObject* to_python(const std::shared_ptr<velt::BaseType>& core) { return wrap_core(core, Type); }

    // Collects the static functions as plain pointers, which works because class, type and name
    // are all template arguments. The fields are positional, so their order must follow
    // CoreValueKind. Turning JSON off would leave both JSON pointers null together; the
    // registrations below all keep it on.
    static CoreValueKind kind(int order, uint8_t tag, bool with_json = true) {
        return CoreValueKind{order, Type, tag, Name, false, write, read,
                             with_json ? to_json : nullptr, with_json ? from_json : nullptr, save,
                             to_python};
    }
};

// Each registrar is a static object that adds its kind at load time. The order numbers are unique
// within this list but not contiguous: 2, 8 to 11, 15, 26 and 33. A new class needs an order and a
// tag of its own.
CoreValueKindRegistrar register_expression(
    InlineKind<velt::Expression, &expression_type, expression_name>::kind(2, velt::ExpressionTag));
CoreValueKindRegistrar register_rectangle(
    InlineKind<velt::Rectangle, &rectangle_type, rectangle_name>::kind(8, velt::RectangleTag));
CoreValueKindRegistrar register_circle(
    InlineKind<velt::Circle, &circle_type, circle_name>::kind(9, velt::CircleTag));
CoreValueKindRegistrar register_polygon(
    InlineKind<velt::Polygon, &polygon_type, polygon_name>::kind(10, velt::PolygonTag));
CoreValueKindRegistrar register_path(
    InlineKind<velt::Path, &path_type, path_name>::kind(11, velt::PathTag));
CoreValueKindRegistrar register_label(
    InlineKind<velt::Label, &label_type, label_name>::kind(15, velt::LabelTag));
CoreValueKindRegistrar register_interpolator(
    InlineKind<velt::Interpolator, &interpolator_type, interpolator_name>::kind(26, velt::InterpolatorTag));
CoreValueKindRegistrar register_random_variable(
    InlineKind<velt::RandomVariable, &random_variable_type, random_variable_name>::kind(33, velt::RandomVariableTag));

}  // namespace

}  // namespace kelvara
