// Argument binding worded as the interpreter's own errors. The binding follows the interpreter's
// own order of checks: keywords first (positional-only names, unknown names, duplicates), then too
// many positionals, then missing parameters.
#include "ext/binding.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// Names are compared as UTF-8 bytes. A key that cannot be encoded clears its error and matches
// nothing, so the caller reports it as an unexpected keyword argument.
bool name_equals(PyObject* key, const char* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    // The length check comes first, so a name that is only a prefix of the key, or the reverse,
    // does not match, and memcmp reads no further than the key's bytes.
    return static_cast<std::size_t>(size) == std::strlen(name) && std::memcmp(utf8, name, size) == 0;
}

// Binds keyword `key` -> `value`; false with TypeError set.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, Arguments& out,
                  const std::vector<PyObject*>& all_keys) {
    // The search starts at positional_only, so a positional-only name is never bound by keyword;
    // such a key falls through to the errors below.
    for (std::size_t j = sig.positional_only; j < sig.count; ++j) {
        if (!name_equals(key, sig.names[j])) continue;
        // A filled slot was taken either by position or by an earlier keyword; both cases give the
        // same duplicate error.
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname,
                         sig.names[j]);
            return false;
        }
        out.slot(j) = value;
        return true;
    }
    // Every key of the call is scanned, not only this one. The message therefore names each
    // positional-only parameter passed by keyword, in parameter order, joined inside one pair of
    // quotes, as in 'a, b'.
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
    // %S formats the key with str(), so a key that failed to encode above still appears in the
    // message.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.qualname, key);
    return false;
}

bool finish_binding(const Signature& sig, Py_ssize_t nargs, Arguments& out) {
    // self is added to both the allowed and the given counts, because Python's own message counts
    // it too.
    const std::size_t extra = sig.has_self ? 1 : 0;
    const std::size_t positional = sig.count - sig.keyword_only;
    if (static_cast<std::size_t>(nargs) > positional) {
        // The minimum is capped at `positional` for the case where required parameters extend into
        // the keyword-only ones. Example: two positional parameters, one required, with self:
        // most=3, least=2; three arguments give 4, so the message reads "takes from 2 to 3
        // positional arguments but 4 were given".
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
    // Surplus positionals are left unbound here and reported in finish_binding, after the
    // keywords, so a keyword error is raised first.
    const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(nargs), sig.count - sig.keyword_only);
    for (std::size_t j = 0; j < taken; ++j) out.slot(j) = args[j];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // All keys are gathered before any binding, so each bind_keyword can see every key of the
        // call when it builds the positional-only message.
        std::vector<PyObject*> keys(static_cast<std::size_t>(nkw));
        for (Py_ssize_t k = 0; k < nkw; ++k) keys[static_cast<std::size_t>(k)] = PyTuple_GET_ITEM(kwnames, k);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!bind_keyword(sig, keys[static_cast<std::size_t>(k)], args[nargs + k], out, keys)) return false;
    }
    return finish_binding(sig, nargs, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Arguments& out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(nargs), sig.count - sig.keyword_only);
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

bool check_equality_operator(int op) {
    const char* name = nullptr;
    // == and != pass with no error set, and every other operator leaves TypeError set.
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
    // Text fixed by the module's interface, oddities included: keep it byte for byte.
    PyErr_Format(PyExc_TypeError, "Invalid cmp operator %s", name);
    return false;
}

}  // namespace calvora::ext
