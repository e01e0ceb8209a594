// Conversions from Python objects to engine values. Each converter returns false with a Python
// error set; convert() runs one on a bound argument and, on failure, adds the note
// "while processing '<parameter>'" while leaving the original exception in charge.
#include "ext/convert.hpp"

namespace calvora::ext {

void add_parameter_note(const char* parameter) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", parameter))) {
        PyRef r = PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        (void)r;
    }
    PyErr_Clear();  // a failure to add the note must not replace the error
    PyErr_SetRaisedException(exc);
}

bool to_u64(PyObject* o, std::uint64_t& out) {
    // The interpreter's rules: ints and objects with __index__; negatives and values past 2**64-1
    // raise OverflowError, anything else TypeError.
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u8(PyObject* o, std::uint8_t& out) {
    std::uint64_t wide = 0;
    if (!to_u64(o, wide)) return false;
    if (wide > 255) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to an 8-bit unsigned integer");
        return false;
    }
    out = static_cast<std::uint8_t>(wide);
    return true;
}

bool to_double(PyObject* o, double& out) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_string_view(PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) {
        raise_not_instance(o, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) return false;  // lone surrogates cannot be encoded
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

bool to_string(PyObject* o, std::string& out) {
    std::string_view view;
    if (!to_string_view(o, view)) return false;
    out.assign(view);
    return true;
}

bool to_bool_strict(PyObject* o, bool& out) {
    if (!PyBool_Check(o)) {
        raise_not_instance(o, "bool");
        return false;
    }
    out = o == Py_True;
    return true;
}

bool to_environment(PyObject* o, Environment& out) {
    if (!PyDict_Check(o)) {
        raise_not_instance(o, "dict");
        return false;
    }
    Environment env;
    // A dict subclass may run Python code while being read; iterate a snapshot of its items.
    PyRef items = PyRef::steal(PyDict_Items(o));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        std::string name;
        double number = 0.0;
        if (!to_string(key, name) || !to_double(value, number)) return false;
        env.set(std::move(name), number);
    }
    out = std::move(env);
    return true;
}

bool check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of items, not a str");
        return false;
    }
    if (!PySequence_Check(o)) {
        raise_not_instance(o, "Sequence");
        return false;
    }
    return true;
}

bool to_index_list(PyObject* o, std::vector<std::uint64_t>& out) {
    std::vector<std::uint64_t> indices;
    if (!for_each_item(o, [&](PyObject* item) {
            std::uint64_t v = 0;
            if (!to_u64(item, v)) return false;
            indices.push_back(v);
            return true;
        }))
        return false;
    out = std::move(indices);
    return true;
}

void raise_not_instance(PyObject* o, const char* expected) {
    if (o == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'unknown' object is not an instance of '%s'", expected);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool check_instance(PyObject* o, PyTypeObject* type, const char* expected) {
    if (type && PyObject_TypeCheck(o, type)) return true;
    raise_not_instance(o, expected);
    return false;
}

}  // namespace calvora::ext
