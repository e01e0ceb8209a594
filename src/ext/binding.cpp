// Argument binding worded as the interpreter's own errors, conversions, holds and the internal
// error. The binding follows the interpreter's own order of checks: keywords first (positional-only
// names, unknown names, duplicates), then too many positionals, then missing parameters.
#include "ext/binding.hpp"

#include <cstring>
#include <string>

#include "ext/types.hpp"

namespace calvora::ext {

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

bool name_equals(PyObject* key, const char* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) == std::strlen(name) && std::memcmp(utf8, name, size) == 0;
}

// Binds keyword `key` -> `value`; false with TypeError set.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, Arguments& out,
                  const std::vector<PyObject*>& all_keys) {
    for (std::size_t j = sig.positional_only; j < sig.names.size(); ++j) {
        if (!name_equals(key, sig.names[j])) continue;
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname,
                         sig.names[j]);
            return false;
        }
        out.slot(j) = value;
        return true;
    }
    std::vector<const char*> posonly;
    for (std::size_t j = 0; j < sig.positional_only; ++j)
        for (PyObject* k : all_keys)
            if (name_equals(k, sig.names[j])) {
                posonly.push_back(sig.names[j]);
                break;
            }
    if (!posonly.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < posonly.size(); ++i) {
            if (i) joined += ", ";
            joined += posonly[i];
        }
        PyErr_Format(PyExc_TypeError,
                     "%s() got some positional-only arguments passed as keyword arguments: '%s'", sig.qualname,
                     joined.c_str());
        return false;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.qualname, key);
    return false;
}

bool finish_binding(const Signature& sig, Py_ssize_t nargs, Arguments& out) {
    const std::size_t extra = sig.has_self ? 1 : 0;
    const std::size_t positional = sig.names.size() - sig.keyword_only;
    if (static_cast<std::size_t>(nargs) > positional) {
        const std::size_t most = positional + extra, least = std::min(sig.required, positional) + extra;
        const std::size_t given = static_cast<std::size_t>(nargs) + extra;
        if (least == most)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", sig.qualname,
                         most, most == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given",
                         sig.qualname, least, most, given, given == 1 ? "was" : "were");
        return false;
    }
    std::vector<const char*> missing;
    for (std::size_t j = 0; j < sig.required; ++j)
        if (!out[j]) missing.push_back(sig.names[j]);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.qualname,
                     missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    Arguments& out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(nargs), sig.names.size() - sig.keyword_only);
    for (std::size_t j = 0; j < taken; ++j) out.slot(j) = args[j];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        std::vector<PyObject*> keys(static_cast<std::size_t>(nkw));
        for (Py_ssize_t k = 0; k < nkw; ++k) keys[static_cast<std::size_t>(k)] = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!bind_keyword(sig, keys[static_cast<std::size_t>(k)], args[nargs + k], out, keys)) return false;
    }
    return finish_binding(sig, nargs, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Arguments& out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(nargs), sig.names.size() - sig.keyword_only);
    for (std::size_t j = 0; j < taken; ++j) out.slot(j) = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(j));
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        std::vector<PyObject*> keys;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) keys.push_back(key);
        pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!bind_keyword(sig, key, value, out, keys)) return false;
    }
    return finish_binding(sig, nargs, out);
}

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
    if (_PyLong_Sign(index.get()) < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
    }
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
    if (PyObject_TypeCheck(o, type)) return true;
    raise_not_instance(o, expected);
    return false;
}

bool Hold::acquire(HoldFlag& flag, Mode mode) {
    int current = flag.state.load(std::memory_order_relaxed);
    if (mode == Mode::Exclusive) {
        int expected = 0;
        if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return false;
        }
    } else {
        do {
            if (current < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return false;
            }
        } while (!flag.state.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed));
    }
    release();
    flag_ = &flag;
    mode_ = mode;
    return true;
}

void Hold::release() noexcept {
    if (!flag_) return;
    if (mode_ == Mode::Exclusive)
        flag_->state.store(0, std::memory_order_release);
    else
        flag_->state.fetch_sub(1, std::memory_order_release);
    flag_ = nullptr;
}

bool check_equality_operator(int op) {
    const char* name = nullptr;
    switch (op) {
        case Py_EQ:
        case Py_NE:
            return true;
        case Py_LT: name = "Lt"; break;
        case Py_LE: name = "Le"; break;
        case Py_GT: name = "Gt"; break;
        case Py_GE: name = "Ge"; break;
        default: name = "unknown"; break;
    }
    PyErr_Format(PyExc_TypeError, "Invalid cmp operator %s", name);
    return false;
}

void raise_internal_error(const char* message) {
    PyObject* cls = types().internal_error;
    PyErr_SetString(cls ? cls : PyExc_SystemError, message);
}

}  // namespace calvora::ext
