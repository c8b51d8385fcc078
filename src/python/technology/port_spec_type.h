#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "python/module/common.h"
#include "core/interpolator.h"
#include "technology/port_spec.h"

namespace kelvara {

extern PyTypeObject port_spec_type;

// True for an instance of PortSpec (or a subclass).
bool is_port_spec(PyObject* object);

// The wrapper recorded in the port specification, else a new one recorded there (new reference).
PyObject* port_spec_to_python(const std::shared_ptr<velt::PortSpec>& spec);

// Path profiles from a dict of named profiles or an iterable of unnamed ones; None (or null)
// gives no profiles unless `required`. False with a Python error pending on failure.
bool parse_path_profiles(PyObject* object, bool required, std::map<std::string, velt::PathProfile>& out);
// One (width, offset, layer) profile; `name` names it in messages.
bool parse_path_profile(PyObject* object, const char* name, velt::PathProfile& out);
// An impedance with `num_modes` value columns: None gives an empty pointer (and true), an
// Interpolator a copy with its columns repeated to num_modes, a number a constant interpolator.
bool parse_impedance(PyObject* object, uint32_t num_modes, std::shared_ptr<velt::Interpolator>& out);


// Polarization texts: null (None), "", "None" give none; "TE"/"te" and "TM"/"tm"; anything else
// (a non-str object too) raises ValueError `message`.
bool polarization_from_text(const char* text, Py_ssize_t size, const char* message, uint32_t& out);
bool parse_polarization(PyObject* object, const char* message, uint32_t& out);
// A target effective index: None (or null) gives 0 (derived); anything else converts to float.
bool parse_target_neff(PyObject* object, double& out);
// An integer from `minimum` to `maximum`; ValueError "Value out of range." outside them.
bool parse_count(PyObject* value, long long minimum, long long maximum, uint32_t& out);


// Solver methods (port_spec_solver.cpp).
PyObject* port_spec_to_zentrel(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_spec_to_zentrel_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* port_spec_target_neff(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelvara
