// Conversions from Python objects to the engine's plain values (integers, floats, strings,
// environments, index lists, sequences). Each converter returns false with a Python error set;
// convert() runs one on a bound argument and names the parameter in an exception note.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment.hpp"
#include "ext/binding.hpp"
#include "ext/pyref.hpp"

namespace calvora::ext {

void add_parameter_note(const char* parameter);

template <class Converter, class Target>
bool convert(const Arguments& args, std::size_t i, Converter&& converter, Target& target) {
    if (converter(args[i], target)) return true;
    add_parameter_note(args.name(i));
    return false;
}

bool to_u64(PyObject* o, std::uint64_t& out);
bool to_u8(PyObject* o, std::uint8_t& out);
bool to_double(PyObject* o, double& out);
bool to_string(PyObject* o, std::string& out);
bool to_bool_strict(PyObject* o, bool& out);  // only True or False
// A str (subclasses too) as UTF-8 without copying; valid while `o` lives.
bool to_string_view(PyObject* o, std::string_view& out);
// dict (or subclass) of str to float.
bool to_environment(PyObject* o, Environment& out);
// Any sequence except a str; anything else raises TypeError.
bool check_sequence(PyObject* o);
// Calls item(obj) for each item of a sequence in iteration order; stops at the first failure.
template <class Item>
bool for_each_item(PyObject* sequence, Item&& item) {
    if (!check_sequence(sequence)) return false;
    // A tuple snapshot (a list is copied): Python code run by a conversion, or another thread,
    // can then neither resize the sequence under us nor drop the items being converted.
    PyRef items = PyRef::steal(PySequence_Tuple(sequence));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!item(PyTuple_GET_ITEM(items.get(), i))) return false;
    return true;
}
bool to_index_list(PyObject* o, std::vector<std::uint64_t>& out);
// Optional value: None leaves `out` empty.
template <class T, class Converter>
bool to_optional(PyObject* o, Converter&& converter, std::optional<T>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!converter(o, value)) return false;
    out = std::move(value);
    return true;
}
// Raises "'{}' object is not an instance of '{}'".
void raise_not_instance(PyObject* o, const char* expected);
bool check_instance(PyObject* o, PyTypeObject* type, const char* expected);

}  // namespace calvora::ext
