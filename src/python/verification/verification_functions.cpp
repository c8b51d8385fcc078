// The module functions drc_check, lvs_check, load_drc_results and load_lvs_results, the engine
// choice and runner behind them, and the private functions _find_klayout, _find_calibre and
// _klayout_version.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hierarchy/component.h"
#include "hierarchy/export_preparation.h"
#include "layout/gdsii_writer.h"
#include "python/core/config_type.h"
#include "python/core/py_native.h"
#include "python/hierarchy/component_type.h"
#include "python/layout/layout_functions.h"
#include "python/module/common.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/file_paths.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "verification/calibre_results.h"
#include "verification/calibre_run.h"
#include "verification/klayout_run.h"
#include "verification/spice_writer.h"
#include "verification/tool_discovery.h"
#include "verification/verification_run.h"
#include "verification/work_dir.h"

namespace kelvara {

namespace {

using velt::VerificationCheck;
using velt::VerificationEngine;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// str() of an object as UTF-8.
bool verification_str_text(PyObject* object, std::string& out) {
    // A failed str() gives a null reference and skips the decoding, so false means that the
    // exception raised on the way is still pending.
    PyRef text(PyObject_Str(object));
    return text && parse_utf8(text.get(), out);
}

// None adds nothing, so the caller's empty list stands for "no variables". Keys have to be str,
// while values may be anything that str() accepts: {"angle": 45, "deep": True} gives ("angle",
// "45") and ("deep", "True"). When a value fails, the pairs already added stay in `out`, so
// callers drop it on false.
bool parse_str_dict_argument(PyObject* object, const char* name, TextPairs& out) {
    if (object == Py_None) return true;
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a dict with str keys.", name);
        return false;
    }
    // Walked over a snapshot, so that str() of a value cannot change what is being walked.
    const std::string key_message = "'" + std::string(name) + "' must be a dict with str keys.";
    return for_each_named_item(object, key_message.c_str(), [&](std::string&& key_text, PyObject* value) {
        std::string value_text;
        if (!verification_str_text(value, value_text)) return false;
        out.emplace_back(std::move(key_text), std::move(value_text));
        return true;
    });
}

// Turns the check's own option into the text pairs of the request. LVS adds one pair in every
// case, while DRC adds none for None, which leaves the number of markers unlimited as far as this
// request says. max_results=500 gives ("max_results", "500") and 0 raises ValueError.
bool parse_result_options(VerificationCheck check, PyObject* object, TextPairs& out) {
    if (check == VerificationCheck::LVS) {
        // Truth testing can run Python code and fail, which is the negative result. Any object is
        // accepted here, so None counts as false and gives "0".
        int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out.emplace_back("load_shapes", truth ? "1" : "0");
        return true;
    }
    if (object == Py_None) return true;
    // -1 is both the error mark and a possible argument, so only a pending exception tells them
    // apart. A real -1 goes on to the range test below, and an int too large for long long raises
    // OverflowError here.
    long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 1) {
        PyErr_SetString(PyExc_ValueError, "'max_results' must be a positive integer.");
        return false;
    }
    out.emplace_back("max_results", std::to_string(value));
    return true;
}

// Zero is the internal mark for "no limit": call_run_process turns it back into None. That is why
// a zero given by the user is refused instead of being passed on with the opposite meaning.
bool parse_timeout_argument(PyObject* object, double& timeout) {
    timeout = 0;
    if (object == Py_None) return true;
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    // Written as a negation so that NaN is refused as well: every comparison with NaN is false,
    // and `value <= 0` would let it through.
    if (!(value > 0)) {
        PyErr_SetString(PyExc_ValueError, "'timeout' must be positive.");
        return false;
    }
    timeout = value;
    return true;
}

// Takes a str only. None has a different meaning for the argument and for the setting, so
// choose_verification_engine deals with it before calling here.
bool parse_engine_argument(PyObject* object, VerificationEngine& engine) {
    if (!PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'engine' must be a str or None.");
        return false;
    }
    std::string text;
    if (!parse_utf8(object, text)) return false;
    // The core library reports through an ErrorHandler and sets no Python exception, so its
    // message has to be carried over into a ValueError by hand.
    velt::ErrorHandler error;
    if (!velt::parse_verification_engine(text, engine, error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return false;
    }
    return true;
}

// The engine's executable setting: None gives the empty text.
bool read_executable_setting(VerificationEngine engine, std::string& out) {
    // Cleared first so that a None setting leaves the text empty. choose_verification_engine
    // relies on this: an empty text means that the user configured no path for the engine.
    out.clear();
    PyRef value(config_get_setting(engine == VerificationEngine::KLayout ? "klayout_executable"
                                                                         : "calibre_executable"));
    if (!value) return false;
    if (value.get() == Py_None) return true;
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "The '%s' setting must be a str or None.",
                     engine == VerificationEngine::KLayout ? "klayout_executable" : "calibre_executable");
        return false;
    }
    return parse_utf8(value.get(), out);
}

// An empty result means that no executable was found, with the reason in `error`. Both the checks
// and the _find_* functions go through here, so they agree on the executable for a given setting.
std::string find_engine_executable(VerificationEngine engine, const std::string& setting, velt::ErrorHandler& error) {
    return engine == VerificationEngine::KLayout ? velt::find_klayout(setting, error)
                                                 : velt::find_calibre(setting, error);
}

// Settles the engine in three steps: the argument, then the 'default_drc_lvs_engine' setting, then
// a built-in order of candidates whose executables are looked up in turn. On true, `engine` is
// set, and `executable` too except when a named Calibre only reads a database. On false a Python
// exception is pending.
bool choose_verification_engine(PyObject* engine_object, VerificationCheck check, bool read_only,
                                VerificationEngine& engine, std::string& executable) {
    executable.clear();
    bool lvs = check == VerificationCheck::LVS;
    std::vector<VerificationEngine> candidates;
    // True once the user has named an engine. There is then exactly one candidate, and failing to
    // find it is reported with that engine's own message instead of the general one at the end.
    bool explicit_choice = false;
    // An engine named by the argument or by the setting.
    auto named = [&](PyObject* object) {
        VerificationEngine parsed;
        if (!parse_engine_argument(object, parsed)) return false;
        // Asking for Calibre in the call itself is an error for LVS, whereas the same value as the
        // configured default is replaced by KLayout further down, since that default also serves
        // DRC.
        if (lvs && parsed == VerificationEngine::Calibre) {
            PyErr_SetString(PyExc_ValueError, "Calibre runs DRC only; use engine='klayout' for lvs_check.");
            return false;
        }
        candidates = {parsed};
        explicit_choice = true;
        return true;
    };
    if (engine_object != Py_None) {
        if (!named(engine_object)) return false;
    } else {
        // The setting is read only when the argument is None, so a bad value in the configuration
        // does not disturb a call that names its engine.
        PyRef setting(config_get_setting("default_drc_lvs_engine"));
        if (!setting) return false;
        if (setting.get() == Py_None) {
            // The order is the preference: for DRC, Calibre is considered only when KLayout is not
            // found. For LVS the list holds KLayout alone.
            candidates = {VerificationEngine::KLayout};
            if (!lvs) candidates.push_back(VerificationEngine::Calibre);
        } else {
            VerificationEngine parsed;
            if (!parse_engine_argument(setting.get(), parsed)) return false;
            if (lvs && parsed == VerificationEngine::Calibre) {
                // LVS runs in KLayout whatever the default says.
                candidates = {VerificationEngine::KLayout};
            } else {
                // A default that fits the check binds as firmly as the argument: no other engine
                // is tried in its place.
                candidates = {parsed};
                explicit_choice = true;
            }
        }
    }
    // An explicit choice leaves one candidate, so the first element exists and is the whole list.
    // Without a named engine, reading goes through the search below like a run does: with nothing
    // configured and KLayout found, KLayout is chosen.
    if (explicit_choice && read_only && !lvs && candidates[0] == VerificationEngine::Calibre) {
        // Reading a Calibre database needs no executable.
        engine = VerificationEngine::Calibre;
        return true;
    }
    // The first candidate with an executable wins. Each one gets a new handler, so the message of
    // a candidate that is passed over does not reach the user.
    for (VerificationEngine candidate : candidates) {
        std::string setting;
        // A setting that cannot be read or has the wrong type ends the search at once, even if a
        // later candidate could have been found.
        if (!read_executable_setting(candidate, setting)) return false;
        velt::ErrorHandler error;
        executable = find_engine_executable(candidate, setting, error);
        if (!executable.empty()) {
            engine = candidate;
            return true;
        }
        // A configured path that leads to no executable is reported and not skipped. With
        // 'klayout_executable' set to a missing file, a DRC run fails here instead of quietly
        // moving on to Calibre.
        if (explicit_choice || !setting.empty()) {
            raise_error_handler(error);
            return false;
        }
    }
    // Reached only when no engine was named, none of the candidates was found and none had a path
    // configured, so the text lists the settings that would help.
    PyErr_SetString(PyExc_RuntimeError,
                    lvs ? "No LVS engine found. Install KLayout and add it to PATH, or set 'klayout_executable' or "
                          "'default_drc_lvs_engine' in kelvara's configuration."
                        : "No DRC engine found. Install KLayout or Calibre and add it to PATH, or set "
                          "'klayout_executable', 'calibre_executable' or 'default_drc_lvs_engine' in kelvara's "
                          "configuration.");
    return false;
}

// Runs one outside program through kelvara.verification._run_process.
bool call_run_process(const std::vector<std::string>& arguments, const std::string& label,
                      const std::string& directory, bool show_progress, velt::ProcessOutput& output,
                      velt::ErrorHandler& error, double timeout) {
    // The steps sit in a lambda so that each can simply return false. Whatever exception is
    // pending stays pending, and the one exit below adds the handler's message.
    auto run = [&]() {
        PyRef module(PyImport_ImportModule("kelvara.verification"));
        if (!module) return false;
        // The slots of a new list start out null and the list's destruction tolerates that, so
        // leaving halfway through the loop releases just the items stored so far.
        PyRef list(PyList_New(static_cast<Py_ssize_t>(arguments.size())));
        if (!list) return false;
        for (size_t i = 0; i < arguments.size(); ++i) {
            // The file system encoding is used instead of UTF-8 because arguments can hold paths
            // whose bytes are not valid UTF-8. Its error handler lets such bytes survive the way
            // into Python and back.
            PyObject* item = PyUnicode_DecodeFSDefaultAndSize(arguments[i].data(),
                                                              static_cast<Py_ssize_t>(arguments[i].size()));
            if (!item) return false;
            // Steals the reference to the item, which therefore must not be released here.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        // Both branches give a new reference, None included, because PyRef releases whatever it
        // holds. The same goes for the directory below, where an empty text becomes None.
        PyRef timeout_object(timeout > 0 ? PyFloat_FromDouble(timeout) : Py_NewRef(Py_None));
        PyRef directory_object(directory.empty() ? Py_NewRef(Py_None)
                                                 : PyUnicode_DecodeFSDefaultAndSize(
                                                       directory.data(), static_cast<Py_ssize_t>(directory.size())));
        if (!timeout_object || !directory_object) return false;
        PyRef result(PyObject_CallMethod(module.get(), "_run_process", "OsOOO", list.get(), label.c_str(),
                                         directory_object.get(), timeout_object.get(),
                                         show_progress ? Py_True : Py_False));
        if (!result) return false;
        int code = 0;
        PyObject* text = nullptr;
        // The tuple test comes first because PyArg_ParseTuple treats a non-tuple as an internal
        // error. A reply of the wrong shape may return false with no exception set, and then the
        // handler's message below is the only report. `text` is borrowed from `result`, which has
        // to live until the decoding is done.
        if (!PyTuple_Check(result.get()) || !PyArg_ParseTuple(result.get(), "iO", &code, &text) ||
            !PyUnicode_Check(text))
            return false;
        std::string utf8;
        if (!parse_utf8(text, utf8)) return false;
        // The output is filled in only after the whole reply has been accepted, so a failed call
        // leaves it as it was.
        output.exit_code = code;
        output.output = std::move(utf8);
        return true;
    };
    if (run()) return true;
    // Failure is now recorded twice: here, for the core code that called the runner, and often as
    // a pending Python exception with the real cause. finish_verification_run raises the exception
    // first, while klayout_version_function prefers this message.
    error.error("'" + (arguments.empty() ? std::string() : arguments[0]) + "' could not be run.");
    return false;
}

// Adapts call_run_process to the callback type of the core library, which builds the command lines
// but starts programs through this callback. The progress flag is captured by value, so the runner
// does not depend on the caller's variables. The timeout stands before the output here and last in
// call_run_process.
velt::ProcessRunner make_process_runner(bool show_progress) {
    return [show_progress](const std::vector<std::string>& arguments, const std::string& label,
                           const std::string& directory, double timeout, velt::ProcessOutput& output,
                           velt::ErrorHandler& error) {
        return call_run_process(arguments, label, directory, show_progress, output, error, timeout);
    };
}

// Picks one of four core calls from the engine and from whether results are only read. The
// returned flag is not the full outcome, since a pending exception or a message in `error` may go
// with it. Callers pass all of them to finish_verification_run before using `result`.
bool run_engine(VerificationEngine engine, bool read_only, const velt::VerificationRequest& request,
                const std::string& work_dir, bool show_progress, const std::string& label,
                velt::VerificationResult& result, velt::ErrorHandler& error) {
    // The format string of this function has to be ASCII, so the text goes in through %s. The
    // carriage return puts the cursor back at the start of the line, where later progress text
    // overwrites it.
    if (show_progress) PySys_FormatStdout("%s", "Starting\xe2\x80\xa6\r");
    // A steady clock keeps the reported duration right when the system time is changed during a
    // run.
    auto start = std::chrono::steady_clock::now();
    velt::ProcessRunner runner = make_process_runner(show_progress);
    bool ok = false;
    // Loading KLayout results takes the runner too, which fits choose_verification_engine asking
    // for a KLayout executable even when only reading. The loading of a Calibre database below
    // gets no runner.
    if (engine == VerificationEngine::KLayout) {
        ok = read_only ? velt::load_klayout_results(request, work_dir, runner, result, error)
                       : velt::run_klayout(request, work_dir, runner, result, error);
    } else if (engine == VerificationEngine::Calibre) {
        if (read_only) {
            // Reading a database file touches no Python object: other threads run meanwhile. The
            // handler is raised with the run's outcome, after the progress line.
            if (!run_without_lock([&] { ok = velt::load_calibre_results(request, result, error); })) ok = false;
        } else {
            ok = velt::run_calibre(request, work_dir, runner, result, error);
        }
    }
    if (show_progress) {
        // Both conditions are needed, because a callback can leave an exception pending although
        // the engine call itself returned true.
        if (ok && !PyErr_Occurred()) {
            double seconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
                1e9;
            char text[64];
            // The Python formatting behind PySys_FormatStdout has no floating-point conversions,
            // so the number is made into text first. It is rounded to whole seconds: 12.4 prints
            // as 12 and 0.4 as 0.
            std::snprintf(text, sizeof text, "%.0f", seconds);
            PySys_FormatStdout("\r%s finished in %s s\n", label.c_str(), text);
        } else {
            // Ends the progress line, so that the error shown next starts on a line of its own.
            PySys_FormatStdout("\n");
        }
    }
    return ok;
}

// Builds a dict from its keys and new values (stolen, also on failure); null values mean that a
// conversion failed with its exception set.
template <size_t N>
PyObject* make_dict(PyObject* const (&keys)[N], PyObject* (&&values)[N]) {
    PyRef dict(PyDict_New());
    bool ok = static_cast<bool>(dict);
    // The loop goes on after a failure on purpose: wrapping each value in a PyRef is what releases
    // the stolen references, and leaving early would leak the rest. PyDict_SetItem takes its own
    // references, so the keys stay with the caller.
    for (size_t i = 0; i < N; ++i) {
        PyRef value(values[i]);
        ok = ok && value && PyDict_SetItem(dict.get(), keys[i], value.get()) == 0;
    }
    return ok ? dict.release() : nullptr;
}

// A list of `count` new items made by `make(i)`; null when one fails.
template <class Make>
PyObject* make_list(size_t count, const Make& make) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* item = make(i);
        // Returning here drops the list together with the items already stored in it. The
        // exception set by `make` stays pending.
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* decode_result_text(const std::string& text) { return text_object(text); }

// The results data of a Calibre database as Python objects: what `json_to_python` makes of
// `velt::calibre_results_json` (whose objects list their keys in sorted order), built directly,
// each text decoded once and shared by the markers that name it.
class CalibreResultsToPython {
  public:
    explicit CalibreResultsToPython(const velt::CalibreResults& results) : results_(results) {}

    // Fills the shared tables first (words, top cell name, category names, cell names), because
    // the private builders below index into them without checks. Call it once per object: the
    // category and cell tables are appended to and never reset.
    PyObject* convert() {
        // The position of each text is its value in enum Word: "description" is entry 4, as is
        // Description. A text added here needs its enumerator at the same place, or every later
        // key is exchanged for its neighbour.
        static const char* const names[] = {"categories", "category", "cell",      "cells",  "description",
                                            "edge",       "edge_pair", "edges",    "generator", "holes",
                                            "hull",       "kind",      "markers",  "mirror", "name",
                                            "parent",     "polygon",   "references", "rotation", "scale",
                                            "symmetric",  "top_cell",  "total",    "variant", "x",
                                            "y",          "Calibre",   ""};
        for (size_t i = 0; i < std::size(names); ++i)
            if (!(words_[i] = PyRef(PyUnicode_InternFromString(names[i])))) return nullptr;
        if (!(primary_ = PyRef(decode_result_text(results_.primary)))) return nullptr;
        categories_.reserve(results_.categories.size());
        for (const auto& category : results_.categories) {
            categories_.emplace_back(decode_result_text(category.name));
            if (!categories_.back()) return nullptr;
        }
        // One slot more than the database has cells, since slot 0 is the top cell. Cell k of the
        // results sits in slot k + 1, and Marker::cell is used directly as an index into this
        // numbering.
        cells_.reserve(results_.cells.size() + 1);
        cells_.emplace_back(Py_NewRef(primary_.get()));
        for (const auto& cell : results_.cells) {
            cells_.emplace_back(decode_result_text(cell.name));
            if (!cells_.back()) return nullptr;
        }
        // Keys and values are matched by position alone. Each value has to be a new reference
        // because make_dict takes it over, hence Py_NewRef around the shared objects. The total
        // comes from the results and is not the length of the markers list.
        return make_dict<7>({word(Categories), word(Cells), word(Description), word(Generator), word(Markers),
                             word(TopCell), word(Total)},
                            {categories(), cells(), Py_NewRef(word(Empty)), Py_NewRef(word(CalibreText)), markers(),
                             Py_NewRef(primary_.get()), PyLong_FromUnsignedLongLong(results_.total)});
    }

  private:
    // WordCount has to stay last, as it gives the size of words_.
    enum Word {
        Categories, Category, Cell, Cells, Description, Edge, EdgePair, Edges, Generator, Holes, Hull, Kind,
        Markers, Mirror, Name, Parent, Polygon, References, Rotation, Scale, Symmetric, TopCell, Total, Variant,
        X, Y, CalibreText, Empty, WordCount
    };

    // Returns a borrowed reference. That suffices for a dict key, but a word used as a value needs
    // Py_NewRef.
    PyObject* word(Word which) const { return words_[which].get(); }

    PyObject* categories() const {
        return make_list(results_.categories.size(), [this](size_t i) {
            return make_dict<2>({word(Description), word(Name)},
                                {decode_result_text(results_.categories[i].description),
                                 Py_NewRef(categories_[i].get())});
        });
    }

    // Gives one entry more than results_.cells. Entry 0 is the top cell with an empty reference
    // list, and every other entry has a single reference whose parent is the top cell. With two
    // cells in the database the list has three entries, and entry 2 describes results_.cells[1].
    PyObject* cells() const {
        return make_list(cells_.size(), [this](size_t i) {
            PyObject* references = nullptr;
            if (i == 0) {
                references = PyList_New(0);
            } else {
                const velt::CalibreResults::Cell& cell = results_.cells[i - 1];
                references = make_list(1, [&](size_t) {
                    return make_dict<6>({word(Mirror), word(Parent), word(Rotation), word(Scale), word(X), word(Y)},
                                        {Py_NewRef(cell.mirror ? Py_True : Py_False), Py_NewRef(primary_.get()),
                                         PyFloat_FromDouble(cell.rotation), PyFloat_FromDouble(cell.scale),
                                         PyFloat_FromDouble(cell.x), PyFloat_FromDouble(cell.y)});
                });
            }
            // `references` may be null here after a failure above. make_dict accepts that,
            // releases the other values and returns null in turn.
            return make_dict<3>({word(Name), word(References), word(Variant)},
                                {Py_NewRef(cells_[i].get()), references, Py_NewRef(word(Empty))});
        });
    }

    // Coordinates repeat throughout a database (markers on one grid, edges sharing ends), so the
    // last float made for each of a few thousand hash slots is handed out again for the same value.
    PyObject* number(double value) const {
        // Values are compared by their bits and not with ==, so 0.0 and -0.0 keep separate objects
        // and a NaN can match itself.
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // The multiplication mixes all bits of the value into the upper ones, and the shift keeps
        // the top 12, so the index runs from 0 to 4095 and fits the table. Two values that share a
        // slot just displace each other, which costs a new float but never gives a wrong one.
        NumberSlot& slot = numbers_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - number_slot_bits)];
        // The object has to be tested as well: an unused slot has bits 0, which is also the bit
        // pattern of 0.0.
        if (slot.object && slot.bits == bits) return Py_NewRef(slot.object.get());
        PyObject* object = PyFloat_FromDouble(value);
        if (object) {
            slot.bits = bits;
            // The slot holds a reference of its own beside the one returned. A float displaced
            // from the slot lives on in the lists that already use it.
            slot.object = PyRef(Py_NewRef(object));
        }
        return object;
    }

    // `index` counts points, not doubles: point 3 is read from entries 6 and 7 of the flat
    // coordinate array. The range is not checked, so the markers have to refer to points that
    // exist.
    PyObject* point(size_t index) const {
        const double* xy = results_.points.data() + 2 * index;
        PyRef x(number(xy[0]));
        PyRef y(number(xy[1]));
        if (!x || !y) return nullptr;
        PyObject* list = PyList_New(2);
        if (!list) return nullptr;
        // release() hands the reference over to the list, which takes ownership of it. Using get()
        // here would have it released twice.
        PyList_SET_ITEM(list, 0, x.release());
        PyList_SET_ITEM(list, 1, y.release());
        return list;
    }

    PyObject* points(size_t first, size_t count) const {
        return make_list(count, [this, first](size_t i) { return point(first + i); });
    }

    // Builds one dict per marker, whose keys depend on the kind. The name objects come from the
    // tables filled in convert(), so a thousand markers in one category share one str.
    PyObject* markers() const {
        return make_list(results_.markers.size(), [this](size_t i) -> PyObject* {
            const velt::CalibreResults::Marker& marker = results_.markers[i];
            // Both references are taken before the kind is known. Each case below passes them to
            // make_dict, which releases them even on failure, so only the path after the switch
            // has to do so itself.
            PyObject* category = Py_NewRef(categories_[marker.category].get());
            PyObject* cell = Py_NewRef(cells_[marker.cell].get());
            switch (marker.kind) {
                // All points of the marker form the hull. The holes are an empty list in every
                // case, made anew for each polygon so that no two markers share a mutable object.
                case velt::CalibreResults::Kind::Polygon:
                    return make_dict<5>({word(Category), word(Cell), word(Holes), word(Hull), word(Kind)},
                                        {category, cell, PyList_New(0), points(marker.first, marker.count),
                                         Py_NewRef(word(Polygon))});
                // Uses four consecutive points, two for each edge, and does not look at the
                // marker's count. With first = 10, edge 0 gets points 10 and 11 and edge 1 gets
                // points 12 and 13. The symmetric entry is None.
                case velt::CalibreResults::Kind::EdgePair:
                    return make_dict<5>(
                        {word(Category), word(Cell), word(Edges), word(Kind), word(Symmetric)},
                        {category, cell,
                         make_list(2, [this, &marker](size_t e) { return points(marker.first + 2 * e, 2); }),
                         Py_NewRef(word(EdgePair)), Py_NewRef(Py_None)});
                case velt::CalibreResults::Kind::Edge:
                    return make_dict<4>({word(Category), word(Cell), word(Edge), word(Kind)},
                                        {category, cell, points(marker.first, 2), Py_NewRef(word(Edge))});
            }
            // Reached only for a kind that has no case above. The two references have not been
            // handed to make_dict on this path.
            Py_DECREF(category);
            Py_DECREF(cell);
            PyErr_SetString(PyExc_RuntimeError, "Unsupported marker kind.");
            return nullptr;
        });
    }

    // One entry of the float cache; a null object marks it as unused.
    struct NumberSlot {
        uint64_t bits = 0;
        PyRef object;
    };
    // Sets both the table size, 1 << 12 = 4096 slots, and the shift in number(), so the two cannot
    // drift apart.
    static constexpr int number_slot_bits = 12;

    // Only a reference is kept, so the results have to outlive this object.
    const velt::CalibreResults& results_;
    // Mutable because the building methods are const and only the cache changes while they run.
    mutable std::vector<NumberSlot> numbers_ = std::vector<NumberSlot>(size_t{1} << number_slot_bits);
    PyRef words_[WordCount];
    PyRef primary_;
    std::vector<PyRef> categories_, cells_;
};

PyObject* calibre_results_to_python(const velt::CalibreResults& results) {
    // The result is a tree of new containers that holds no cycle: the cyclic collector waits until
    // it is built, as for `json_to_python`.
#if PY_VERSION_HEX >= 0x030A0000
    const bool collecting = PyGC_Disable();
#endif
    // The converter is a temporary: its tables and float cache go at the end of this statement,
    // while the finished tree keeps its own references to the shared objects.
    PyObject* data = CalibreResultsToPython(results).convert();
#if PY_VERSION_HEX >= 0x030A0000
    // The collector is switched on again only if it was on before, so a program that runs with it
    // disabled finds it that way afterwards. This also happens when the conversion failed and
    // `data` is null.
    if (collecting) PyGC_Enable();
#endif
    return data;
}

// Wraps the outcome in the Python result class. Call it only after finish_verification_run has
// returned true, since it does not look at the error handler.
PyObject* make_verification_results(VerificationCheck check, const velt::VerificationResult& result) {
    // The sources are tried in a fixed order: Calibre results if there are any, then the results
    // text if it is not empty, then the parsed data. Changes made to result.data are therefore
    // lost unless the first two are absent.
    PyRef data(result.calibre           ? calibre_results_to_python(*result.calibre)
               : !result.data_text.empty() ? json_text_to_python(result.data_text)
                                           : json_to_python(result.data));
    if (!data) return nullptr;
    PyRef log(text_object(result.log));
    if (!log) return nullptr;
    PyRef module(PyImport_ImportModule("kelvara.verification"));
    if (!module) return nullptr;
    // The class is looked up in the Python module at each call, and its _from_dump gets the data,
    // the log and the engine's exit code.
    PyRef type(PyObject_GetAttrString(module.get(), check == VerificationCheck::LVS ? "LVSResults" : "DRCResults"));
    if (!type) return nullptr;
    return PyObject_CallMethod(type.get(), "_from_dump", "OOi", data.get(), log.get(), int(result.exit_code));
}

// Raises the run's outcome: a pending exception first, then the handler, then a bare failure.
bool finish_verification_run(bool ok, const velt::ErrorHandler& error) {
    // The exception comes first because it holds the original cause. When the process runner
    // fails, the handler only says that the program could not be run, and raising that would hide
    // the reason.
    if (PyErr_Occurred()) return false;
    // The handler is looked at even when `ok` is true, so an error recorded by a call that claims
    // success still ends the check.
    if (raise_error_handler(error)) return false;
    if (!ok) {
        // Returning null to Python without an exception set is itself an error, so a failure that
        // nobody explained gets this message.
        PyErr_SetString(PyExc_RuntimeError, "The verification run failed.");
        return false;
    }
    return true;
}

// Instances of Python subclasses of the component type count as components too. Anything else is
// taken for a path by run_check.
bool is_component_object(PyObject* object) { return PyObject_TypeCheck(object, &component_type); }

// Prepares `component` for export into `prepared` and `names`.
bool prepare_verification_export(PyObject* component, const velt::PreExportFunction& pre_export,
                                 std::vector<std::shared_ptr<velt::Component>>& prepared, velt::ExportMap& names,
                                 velt::ErrorHandler& error) {
    velt::Component* core = self_core<velt::Component>(component);
    if (!core) return false;
    // The containers are emptied because run_check reuses them: a schematic from another component
    // must not be mixed with the cells prepared for the layout.
    prepared.clear();
    names.clear();
    return velt::prepare_export_components({core}, prepared, names, pre_export, error);
}

// Shared body of drc_check and lvs_check. Options are parsed first, so most wrong arguments are
// reported before a directory is made or anything is exported. Then components are written to
// files in the working directory, the engine runs on paths only, and its outcome is converted.
// Null is returned with an exception set.
PyObject* run_check(VerificationCheck check, PyObject* args, PyObject* kwargs) {
    bool lvs = check == VerificationCheck::LVS;
    PyObject* source = nullptr;
    PyObject* rules = nullptr;
    PyObject* schematic = Py_None;
    PyObject* engine_object = Py_None;
    PyObject* args_object = Py_None;
    PyObject* variable_names = Py_None;
    PyObject* results_file = Py_None;
    // One variable serves both checks: it receives load_shapes for LVS and max_results for DRC,
    // and parse_result_options reads it according to the check.
    PyObject* result_option = lvs ? Py_True : Py_None;
    PyObject* timeout_object = Py_None;
    PyObject* pre_export_object = Py_None;
    PyObject* top_level = Py_None;
    int show_progress = 1;
    if (lvs) {
        static const char* keywords[] = {"source", "rules", "schematic", "engine", "args", "variable_names",
                                         "results_file", "load_shapes", "timeout", "pre_export_function",
                                         "show_progress", nullptr};
        // Everything after the $ can be passed by keyword only. The format letters, the keywords
        // and the pointers have to stay in the same order: two required objects, eight optional
        // ones, then the flag, for which `p` stores 0 or 1.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOp:lvs_check", const_cast<char**>(keywords),
                                         &source, &rules, &schematic, &engine_object, &args_object, &variable_names,
                                         &results_file, &result_option, &timeout_object, &pre_export_object,
                                         &show_progress))
            return nullptr;
    } else {
        static const char* keywords[] = {"source", "rules", "engine", "args", "variable_names", "results_file",
                                         "max_results", "timeout", "pre_export_function", "top_level",
                                         "show_progress", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOp:drc_check", const_cast<char**>(keywords),
                                         &source, &rules, &engine_object, &args_object, &variable_names,
                                         &results_file, &result_option, &timeout_object, &pre_export_object,
                                         &top_level, &show_progress))
            return nullptr;
    }
    velt::PreExportFunction pre_export;
    if (!parse_pre_export_function(pre_export_object, pre_export)) return nullptr;

    velt::VerificationRequest request;
    request.check = check;
    // Off for LVS because the schematic placements are added to result.data after the run, and
    // make_verification_results would pass over that data in favour of a results text that is not
    // empty.
    request.keep_results_text = !lvs;
    VerificationEngine engine = VerificationEngine::KLayout;
    if (!choose_verification_engine(engine_object, check, false, engine, request.executable)) return nullptr;
    bool calibre = engine == VerificationEngine::Calibre;
    // Stays None for LVS, whose keyword list has no such argument.
    if (top_level != Py_None) {
        if (!PyUnicode_Check(top_level)) {
            PyErr_SetString(PyExc_TypeError, "'top_level' must be a str or None.");
            return nullptr;
        }
        if (!calibre) {
            PyErr_SetString(PyExc_ValueError,
                            "'top_level' sets Calibre's LAYOUT PRIMARY. A KLayout runset chooses its own top cell, "
                            "for example with source($gdsfile, $topcell) and the name in 'args'.");
            return nullptr;
        }
    }
    if (!parse_fs_path(rules, request.rules_path)) return nullptr;
    if (results_file != Py_None && !parse_fs_path(results_file, request.results_path)) return nullptr;
    // 'args' has two forms: a sequence of command-line arguments for Calibre, and a dict of runset
    // variables for KLayout. It can therefore be read only after the engine has been chosen.
    if (calibre) {
        if (args_object != Py_None) {
            const char* message =
                "Calibre's 'args' must be a sequence of command-line arguments, one per item, such as ('-hier', "
                "'-turbo', '4').";
            // A str is a sequence as well and has to be refused by name: '-hier' would otherwise
            // become the five arguments '-', 'h', 'i', 'e' and 'r'.
            if (PyUnicode_Check(args_object) || PyBytes_Check(args_object) || PyDict_Check(args_object) ||
                !PySequence_Check(args_object)) {
                PyErr_SetString(PyExc_TypeError, message);
                return nullptr;
            }
            PyRef sequence(PySequence_Fast(args_object, message));
            if (!sequence) return nullptr;
            Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                std::string text;
                // Items go through str(), so a number such as 4 may be given in place of '4'.
                if (!verification_str_text(PySequence_Fast_GET_ITEM(sequence.get(), i), text)) return nullptr;
                request.command_arguments.push_back(std::move(text));
            }
        }
    } else if (!parse_str_dict_argument(args_object, "args", request.script_variables)) {
        return nullptr;
    }
    TextPairs names;
    if (!parse_str_dict_argument(variable_names, "variable_names", names)) return nullptr;
    if (!parse_timeout_argument(timeout_object, request.timeout)) return nullptr;
    if (!parse_result_options(check, result_option, request.result_options)) return nullptr;
    for (auto& [key, value] : names) request.variable_names.emplace(key, value);
    // Tested on the parsed names and not on the argument, so an empty dict is accepted with
    // Calibre just as None is.
    if (calibre && !request.variable_names.empty()) {
        PyErr_SetString(PyExc_ValueError,
                        "'variable_names' applies to KLayout runsets. Kelvara finds the statements of a Calibre "
                        "rule deck in the deck itself.");
        return nullptr;
    }

    velt::ErrorHandler run_error;
    // The constructor reports a failure through the handler, which is why it is checked before the
    // path is used. The object has to stay in scope until the results are converted, because the
    // exported files and the run depend on the directory.
    velt::WorkDir work_dir(run_error);
    if (raise_error_handler(run_error)) return nullptr;
    // From here on every exit removes the working directory.

    bool component_source = is_component_object(source);
    if (!component_source && !parse_fs_path(source, request.layout_path)) return nullptr;
    bool component_schematic = false;
    if (lvs) {
        if (schematic == Py_None) {
            if (!component_source) {
                PyErr_SetString(PyExc_TypeError, "'schematic' is required when 'source' is a file.");
                return nullptr;
            }
            // With no schematic given, the layout is compared with a netlist of the same
            // component. Passing on the same object also lets the export below recognise the case.
            schematic = source;
        }
        component_schematic = is_component_object(schematic);
        if (!component_schematic && !parse_fs_path(schematic, request.schematic_path)) return nullptr;
    }

    if (component_source || component_schematic) {
        velt::ErrorHandler export_error;
        // Declared outside the layout step because the schematic step may use the same prepared
        // components again.
        std::vector<std::shared_ptr<velt::Component>> prepared;
        velt::ExportMap prepared_names;
        bool exported = true;
        if (component_source) {
            request.layout_path = (std::filesystem::path(work_dir.path) / "layout.gds").string();
            exported = prepare_verification_export(source, pre_export, prepared, prepared_names, export_error) &&
                       velt::layout::write_gdsii(request.layout_path, prepared, prepared_names, true, 0, "LIBRARY",
                                                 export_error);
            // The name is read from the prepared component, the one that was written to the file,
            // and not from the one the user passed. For a layout file the top cell stays unset
            // here.
            if (exported) request.top_cell = prepared.front()->name;
        }
        if (exported && component_schematic) {
            // When both sides are the same component, the set prepared for the layout is used
            // again. The netlist then describes the same prepared cells as the layout, and the
            // component is not prepared a second time.
            if (schematic != source &&
                !prepare_verification_export(schematic, pre_export, prepared, prepared_names, export_error))
                exported = false;
            if (exported) {
                request.schematic_path = (std::filesystem::path(work_dir.path) / "schematic.cir").string();
                bool discard_python_error = false;
                exported = velt::write_spice_schematic(request.schematic_path, prepared, prepared_names,
                                                       request.instances, discard_python_error, export_error);
                // The writer can succeed and still leave a Python exception that it marks as
                // unimportant. Without clearing it, the test below would turn a good export into a
                // failure.
                if (exported && discard_python_error) PyErr_Clear();
            }
        }
        // Makes sure that a failed export is reported: the general message is added only when
        // there is neither an exception nor an error in the handler.
        if (!exported && !PyErr_Occurred() && export_error.level < velt::ErrorHandler::Error)
            export_error.error("Unable to prepare the component for export.");
        if (PyErr_Occurred()) return nullptr;
        if (raise_error_handler(export_error)) return nullptr;
    }
    // Comes after the export, which also sets top_cell, so that the name given by the user takes
    // the place of the component's.
    if (top_level != Py_None && !parse_utf8(top_level, request.top_cell)) return nullptr;

    std::string label = calibre ? "Calibre DRC" : lvs ? "KLayout LVS" : "KLayout DRC";
    velt::VerificationResult result;
    bool ok = run_engine(engine, false, request, work_dir.path, show_progress > 0, label, result, run_error);
    if (!finish_verification_run(ok, run_error)) return nullptr;
    // Has to come before the conversion, which copies the data into Python objects. The instances
    // were collected while the schematic was written, so for a netlist file nothing has been added
    // to them here.
    if (lvs) velt::add_schematic_placements(result.data, request.instances);
    return make_verification_results(check, result);
}

// Shared body of load_drc_results and load_lvs_results: a shorter run_check in which the given
// path is the results database, with no rules, source or export. Passing true for read_only is
// what lets a named Calibre work without its executable.
PyObject* load_results(VerificationCheck check, PyObject* args, PyObject* kwargs) {
    bool lvs = check == VerificationCheck::LVS;
    PyObject* path = nullptr;
    PyObject* engine_object = Py_None;
    // Holds load_shapes or max_results, as in run_check; the two keyword lists below differ only
    // in that name.
    PyObject* result_option = lvs ? Py_True : Py_None;
    PyObject* timeout_object = Py_None;
    int show_progress = 1;
    static const char* drc_keywords[] = {"path", "engine", "max_results", "timeout", "show_progress", nullptr};
    static const char* lvs_keywords[] = {"path", "engine", "load_shapes", "timeout", "show_progress", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, lvs ? "O|$OOOp:load_lvs_results" : "O|$OOOp:load_drc_results",
                                     const_cast<char**>(lvs ? lvs_keywords : drc_keywords), &path, &engine_object,
                                     &result_option, &timeout_object, &show_progress))
        return nullptr;
    velt::VerificationRequest request;
    request.check = check;
    request.keep_results_text = !lvs;
    VerificationEngine engine = VerificationEngine::KLayout;
    if (!choose_verification_engine(engine_object, check, true, engine, request.executable)) return nullptr;
    if (!parse_fs_path(path, request.results_path)) return nullptr;
    if (!parse_timeout_argument(timeout_object, request.timeout)) return nullptr;
    if (!parse_result_options(check, result_option, request.result_options)) return nullptr;

    velt::ErrorHandler run_error;
    velt::WorkDir work_dir(run_error);
    if (raise_error_handler(run_error)) return nullptr;
    bool calibre = engine == VerificationEngine::Calibre;
    std::string label = calibre ? "Calibre DRC results" : lvs ? "KLayout LVS results" : "KLayout DRC results";
    velt::VerificationResult result;
    // The working directory goes to the KLayout loader; the branch for Calibre results does not
    // use it.
    bool ok = run_engine(engine, true, request, work_dir.path, show_progress > 0, label, result, run_error);
    if (!finish_verification_run(ok, run_error)) return nullptr;
    return make_verification_results(check, result);
}

// The module function of `Run` (checking or reading back results) for one kind of check.
template <PyObject* (*Run)(VerificationCheck, PyObject*, PyObject*), VerificationCheck Check>
PyObject* check_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // Both the body and the check are template parameters, so each instance is a plain function
    // with the signature that a method table needs. The macro pair keeps C++ exceptions from
    // unwinding into the interpreter's C code.
    KELVARA_TRY
    return Run(Check, args, kwargs);
    KELVARA_CATCH(nullptr)
}

// The executable of one engine, found as a check would find it.
bool find_tool_for_engine(VerificationEngine engine, std::string& out) {
    std::string setting;
    if (!read_executable_setting(engine, setting)) return false;
    velt::ErrorHandler error;
    out = find_engine_executable(engine, setting, error);
    // Any lookup error is raised here with the engine's own message, while a check without a named
    // engine would move on to the next candidate.
    return !raise_error_handler(error);
}

// The path is decoded with the file system encoding, as in call_run_process, so that a name with
// unusual bytes still leads to the same file when Python uses it.
PyObject* found_tool_path(VerificationEngine engine) {
    std::string path;
    if (!find_tool_for_engine(engine, path)) return nullptr;
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* find_klayout_function(PyObject*, PyObject*) {
    KELVARA_TRY
    return found_tool_path(VerificationEngine::KLayout);
    KELVARA_CATCH(nullptr)
}

PyObject* find_calibre_function(PyObject*, PyObject*) {
    KELVARA_TRY
    return found_tool_path(VerificationEngine::Calibre);
    KELVARA_CATCH(nullptr)
}

PyObject* klayout_version_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    PyObject* converted = nullptr;
    // The converter takes str, bytes and path-like objects and stores a new bytes object, which
    // the PyRef below owns and releases on every exit.
    if (!PyArg_ParseTuple(args, "O&:_klayout_version", PyUnicode_FSConverter, &converted)) return nullptr;
    PyRef bytes(converted);
    std::string executable = fs_bytes_text(converted);
    velt::ErrorHandler error;
    std::string version;
    // Uses the same process runner as the checks, but without a progress display.
    bool ok = velt::check_klayout_version(executable, make_process_runner(false), version, error, 10.0);
    // The handler's message stands for every failure, also one that _run_process raised.
    if (error.failed()) PyErr_Clear();
    return result_to_python(error, ok, "Unable to read the KLayout version.",
                            [&](bool) { return utf8_to_python(version); });
    KELVARA_CATCH(nullptr)
}

// Registration happens in the constructors of these static objects, before any of the functions
// can be called. The extra parentheses around the function are needed because the comma between
// the template arguments would otherwise split the macro's argument in two. The names and defaults
// in the text repeat those in run_check and have to be changed together with them.
FunctionRegistrar register_drc_check(PyMethodDef{
    "drc_check", KELVARA_METHOD((check_function<run_check, VerificationCheck::DRC>)), METH_VARARGS | METH_KEYWORDS,
    "drc_check(source, rules, *, engine=None, args=None, variable_names=None, results_file=None, "
    "max_results=None, timeout=None, pre_export_function=None, top_level=None, show_progress=True)\n\n"
    "Run a design rule check.\n\n"
    "Args:\n"
    "    source: Component to check (exported as GDSII in a private working directory) or the path\n"
    "      of a layout file.\n"
    "    rules: Path of the KLayout runset ('.drc' or '.lydrc').\n"
    "    engine: 'klayout', or None for the configured default.\n"
    "    args: Dict of runset variables passed with '-rd name=value'.\n"
    "    variable_names: Dict renaming the runset's file variables 'gdsfile' and 'resultsfile'.\n"
    "    results_file: Path where the engine's results database is kept.\n"
    "    max_results: Largest number of markers to read.\n"
    "    timeout: Seconds allowed to each run of the engine.\n"
    "    pre_export_function: Function called with a copy of each component before it is exported.\n"
    "    top_level: Top cell for engines that take one from the command line.\n"
    "    show_progress: Show a progress line on standard output.\n\n"
    "Returns:\n"
    "    kelvara.verification.DRCResults."});

// Same body as drc_check with the other check kind. METH_KEYWORDS has to be set because these
// functions take three parameters, the last being the keyword dict.
FunctionRegistrar register_lvs_check(PyMethodDef{
    "lvs_check", KELVARA_METHOD((check_function<run_check, VerificationCheck::LVS>)), METH_VARARGS | METH_KEYWORDS,
    "lvs_check(source, rules, *, schematic=None, engine=None, args=None, variable_names=None, "
    "results_file=None, load_shapes=True, timeout=None, pre_export_function=None, show_progress=True)\n\n"
    "Run a layout-versus-schematic check.\n\n"
    "Args:\n"
    "    source: Component to check (exported as GDSII) or the path of a layout file.\n"
    "    rules: Path of the KLayout runset ('.lvs' or '.lylvs').\n"
    "    schematic: Component written as a SPICE schematic, or the path of a netlist file; None\n"
    "      uses the source component.\n"
    "    engine: 'klayout', or None for the configured default.\n"
    "    args: Dict of runset variables passed with '-rd name=value'.\n"
    "    variable_names: Dict renaming the runset's file variables 'gdsfile', 'resultsfile' and\n"
    "      'schematicfile'.\n"
    "    results_file: Path where the engine's LVS database is kept.\n"
    "    load_shapes: Read the net shapes, labels and device shapes of the layout netlist.\n"
    "    timeout: Seconds allowed to each run of the engine.\n"
    "    pre_export_function: Function called with a copy of each component before it is exported.\n"
    "    show_progress: Show a progress line on standard output.\n\n"
    "Returns:\n"
    "    kelvara.verification.LVSResults."});

// The keywords documented here are those of drc_keywords in load_results; the path is the only
// argument that can be passed by position.
FunctionRegistrar register_load_drc_results(PyMethodDef{
    "load_drc_results", KELVARA_METHOD((check_function<load_results, VerificationCheck::DRC>)), METH_VARARGS | METH_KEYWORDS,
    "load_drc_results(path, *, engine=None, max_results=None, timeout=None, show_progress=True)\n\n"
    "Read the results database kept by an earlier design rule check.\n\n"
    "Returns:\n"
    "    kelvara.verification.DRCResults."});

FunctionRegistrar register_load_lvs_results(PyMethodDef{
    "load_lvs_results", KELVARA_METHOD((check_function<load_results, VerificationCheck::LVS>)), METH_VARARGS | METH_KEYWORDS,
    "load_lvs_results(path, *, engine=None, load_shapes=True, timeout=None, show_progress=True)\n\n"
    "Read the LVS database kept by an earlier layout-versus-schematic check.\n\n"
    "Returns:\n"
    "    kelvara.verification.LVSResults."});

// With METH_NOARGS the function still has two parameters, the second of which is unused.
FunctionRegistrar register_find_klayout(PyMethodDef{"_find_klayout", KELVARA_METHOD(find_klayout_function),
                                                    METH_NOARGS, "_find_klayout()\n\nInternal use."});

FunctionRegistrar register_find_calibre(PyMethodDef{"_find_calibre", KELVARA_METHOD(find_calibre_function),
                                                    METH_NOARGS, "_find_calibre()\n\nInternal use."});

// Registered without METH_KEYWORDS, so the executable can be passed by position only.
FunctionRegistrar register_klayout_version(PyMethodDef{"_klayout_version",
                                                       KELVARA_METHOD(klayout_version_function), METH_VARARGS,
                                                       "_klayout_version(executable)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
