// Argument binding: positional and keyword arguments mapped onto a fixed parameter list, with the
// interpreter's own TypeError wording for an equivalent Python function, and the adapter that
// puts a method body into a method table (METH_FASTCALL | METH_KEYWORDS, exceptions translated).
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>

#include "ext/boundary.hpp"
#include "ext/hold.hpp"

namespace calvora::ext {

inline constexpr std::size_t kMaxParameters = 8;

struct Signature {
    const char* qualname;  // as shown in errors: "Program.execute"
    std::array<const char*, kMaxParameters> names{};
    std::size_t count = 0;  // names[0, count) are the parameters
    std::size_t required;  // the first `required` parameters have no default
    std::size_t positional_only = 0;
    bool has_self = true;  // methods (and class methods) count self/cls like Python does
    std::size_t keyword_only = 0;  // the last `keyword_only` parameters cannot be given by position

    // A list of more than kMaxParameters names does not compile: `names` is an array reference
    // whose bound is checked.
    template <std::size_t N>
        requires(N <= kMaxParameters)
    constexpr Signature(const char* q, const char* const (&n)[N], std::size_t req, std::size_t posonly = 0,
                        bool self = true)
        : qualname(q), count(N), required(req), positional_only(posonly), has_self(self) {
        for (std::size_t i = 0; i < N; ++i) names[i] = n[i];
    }
    // All parameters required, none positional-only.
    template <std::size_t N>
        requires(N <= kMaxParameters)
    constexpr Signature(const char* q, const char* const (&n)[N]) : Signature(q, n, N) {}
    // No parameters.
    constexpr explicit Signature(const char* q) : qualname(q), required(0) {}
};

// The bound arguments: borrowed references, nullptr for an omitted optional parameter.
class Arguments {
public:
    explicit Arguments(const Signature& signature) : signature_(&signature) {}
    PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
    const char* name(std::size_t i) const noexcept { return signature_->names[i]; }
    PyObject*& slot(std::size_t i) noexcept { return values_[i]; }

private:
    const Signature* signature_;
    PyObject* values_[kMaxParameters] = {};
};

// Vectorcall form. Returns false with TypeError set.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    Arguments& out);
// tp_new form (argument tuple and optional keyword dict).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Arguments& out);

// Binds the arguments, then takes the hold on the receiver; false with a Python error set.
inline bool enter(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Arguments& out, Hold& hold, HoldFlag& flag, Hold::Mode mode) {
    return bind_arguments(signature, args, nargs, kwnames, out) && hold.acquire(flag, mode);
}

// Classes that define only == and != refuse the ordering operators with
// "Invalid cmp operator Lt" (Le, Gt, Ge). False with TypeError set for those.
bool check_equality_operator(int op);

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Adapts a method body to METH_FASTCALL | METH_KEYWORDS with exception translation.
template <FastMethod Body>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* { return Body(self, args, nargs, kwnames); });
}

template <FastMethod Body>
PyCFunction method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_method<Body>));
}

}  // namespace calvora::ext
