#pragma once
// The binding methods of every transformable type: `transform`, `translate`, `rotate`, `scale`
// and `mirror` parse their arguments here, and the type's operations apply them. A type names
// its operations in a struct:
//   struct LabelTransforms {
//       static velt::Label* of(PyObject* self);  // null (or empty) with a Python error set
//       // Each false with a Python error set, the object unchanged.
//       static bool transform(velt::Label&, const velt::IntVec2& translation, bool x_reflection,
//                             double rotation, double scaling);
//       static bool translate(velt::Label&, const velt::IntVec2& translation);
//       static bool about_center(velt::Label&, const velt::IntVec2& center, bool rotating, double amount);
//       static bool mirror(velt::Label&, const velt::IntVec2& endpoint, const velt::IntVec2& origin);
//       // Whether `axis_origin=None` is refused (true) or reads as the origin (false).
//       static constexpr bool mirror_origin_required = false;
//       // Whether the arguments are read before the object is looked up (true), so that an
//       // uninitialised object reports a bad argument first, or after it (false).
//       static constexpr bool arguments_first = false;
//   };
// and puts the five methods in its table with its own docstrings:
//   KELVARA_TRANSFORM_METHODS(TransformMethods<LabelTransforms>, transform_doc, translate_doc,
//                             rotate_doc, scale_doc, mirror_doc),
#include "geometry/vector.h"
#include "python/module/common.h"
#include "python/module/converters.h"

namespace kelvara {

template <class Ops>
struct TransformMethods {
    static PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
        PyObject* translation_object = nullptr;
        double rotation = 0.0, scaling = 1.0;
        int x_reflection = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oddp:transform", const_cast<char**>(keywords),
                                         &translation_object, &rotation, &scaling, &x_reflection))
            return nullptr;
        KELVARA_TRY
        velt::IntVec2 translation;
        auto target = target_and_translation(self, translation_object, false, translation);
        if (!target || !check_finite_factor(rotation) || !check_finite_factor(scaling)) return nullptr;
        if (!Ops::transform(*target, translation, x_reflection != 0, rotation, scaling)) return nullptr;
        return Py_NewRef(self);
        KELVARA_CATCH(nullptr)
    }

    static PyObject* translate(PyObject* self, PyObject* args, PyObject* kwargs) {
        PyObject* translation_object = nullptr;
        if (!parse_one_argument(args, kwargs, "O:translate", "translation", translation_object)) return nullptr;
        KELVARA_TRY
        velt::IntVec2 translation;
        auto target = target_and_translation(self, translation_object, true, translation);
        if (!target || !Ops::translate(*target, translation)) return nullptr;
        return Py_NewRef(self);
        KELVARA_CATCH(nullptr)
    }

    static PyObject* rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
        return about_center(self, args, kwargs, true);
    }
    static PyObject* scale(PyObject* self, PyObject* args, PyObject* kwargs) {
        return about_center(self, args, kwargs, false);
    }

    static PyObject* mirror(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
        PyObject *endpoint_object = nullptr, *origin_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:mirror", const_cast<char**>(keywords),
                                         &endpoint_object, &origin_object))
            return nullptr;
        KELVARA_TRY
        velt::IntVec2 endpoint{1, 0}, origin{0, 0};
        auto target = target_in_order(self, [&] {
            return (!endpoint_object || parse_database_point(endpoint_object, "axis_endpoint", true, endpoint)) &&
                   ((!origin_object && Ops::mirror_origin_required) ||
                    parse_database_point(origin_object, "axis_origin", Ops::mirror_origin_required, origin));
        });
        if (!target || !Ops::mirror(*target, endpoint, origin)) return nullptr;
        return Py_NewRef(self);
        KELVARA_CATCH(nullptr)
    }

  private:
    // Ops::of(self), looked up before or after `read()` as the type says (`arguments_first`);
    // null (or empty) with a Python error set when either fails. A read after the lookup may run
    // Python code, so the change to come is counted again once it is done.
    template <class Read>
    static auto target_in_order(PyObject* self, Read&& read) -> decltype(Ops::of(self)) {
        decltype(Ops::of(self)) target{};
        if (!Ops::arguments_first && !(target = Ops::of(self))) return {};
        if (!read()) return {};
        if (!Ops::arguments_first) note_possible_change();
        if (Ops::arguments_first && !(target = Ops::of(self))) return {};
        return target;
    }

    // transform and translate: the target and the translation read from `object` in the type's
    // order, then converted to database units.
    static auto target_and_translation(PyObject* self, PyObject* object, bool required, velt::IntVec2& translation)
        -> decltype(Ops::of(self)) {
        Point given;
        auto target = target_in_order(self, [&] { return parse_point(object, "translation", required, given); });
        if (!target || !database_point(given, translation)) return {};
        return target;
    }

    // rotate and scale: a required amount and an optional center.
    static PyObject* about_center(PyObject* self, PyObject* args, PyObject* kwargs, bool rotating) {
        KELVARA_TRY
        double amount = 0.0;
        velt::IntVec2 center;
        if (!parse_about_center(args, kwargs, rotating, amount, center)) return nullptr;
        auto target = Ops::of(self);
        if (!target) return nullptr;
        if (!Ops::about_center(*target, center, rotating, amount)) return nullptr;
        return Py_NewRef(self);
        KELVARA_CATCH(nullptr)
    }
};

}  // namespace kelvara

// The method-table entries of `transform`, `translate`, `rotate`, `scale` and `mirror` of a
// TransformMethods instance, each with the type's docstring.
#define KELVARA_TRANSFORM_METHODS(Methods, transform_doc, translate_doc, rotate_doc, scale_doc, mirror_doc)     \
    {"transform", KELVARA_METHOD(Methods::transform), METH_VARARGS | METH_KEYWORDS, transform_doc},             \
        {"translate", KELVARA_METHOD(Methods::translate), METH_VARARGS | METH_KEYWORDS, translate_doc},         \
        {"rotate", KELVARA_METHOD(Methods::rotate), METH_VARARGS | METH_KEYWORDS, rotate_doc},                  \
        {"scale", KELVARA_METHOD(Methods::scale), METH_VARARGS | METH_KEYWORDS, scale_doc},                     \
        {"mirror", KELVARA_METHOD(Methods::mirror), METH_VARARGS | METH_KEYWORDS, mirror_doc}
