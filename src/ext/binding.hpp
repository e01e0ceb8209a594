// The calling conventions every Python-facing class and function shares:
//  - argument binding: positional and keyword arguments mapped onto a fixed parameter list, with
//    the interpreter's own TypeError wording for an equivalent Python function;
//  - conversions, whose failures get the note "while processing '<parameter>'";
//  - per-instance holds (shared for readers, exclusive for writers) that fail at once;
//  - the translation of C++ exceptions at the boundary (MemoryError, the internal error).
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.hpp"
#include "core/vm.hpp"
#include "ext/pyref.hpp"

namespace calvora::ext {

// ---- Argument binding -------------------------------------------------------------------------

struct Signature {
    const char* qualname;      // as shown in errors: "Program.execute"
    std::vector<const char*> names;
    std::size_t required;      // the first `required` parameters have no default
    std::size_t positional_only = 0;
    bool has_self = true;      // methods (and class methods) count self/cls like Python does
    std::size_t keyword_only = 0;  // the last `keyword_only` parameters cannot be given by position

    Signature(const char* q, std::initializer_list<const char*> n, std::size_t req, std::size_t posonly = 0,
              bool self = true)
        : qualname(q), names(n), required(req), positional_only(posonly), has_self(self) {}
    // All parameters required, none positional-only.
    Signature(const char* q, std::initializer_list<const char*> n) : Signature(q, n, n.size()) {}
};

inline constexpr std::size_t kMaxParameters = 8;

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

// ---- Conversions ------------------------------------------------------------------------------
// Each converter returns false with a Python error set. convert() runs one and, on failure, adds
// the note naming the parameter while leaving the original exception in charge.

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

// ---- Holds ------------------------------------------------------------------------------------

// Per-instance borrow state: >0 shared holders, -1 one exclusive holder. Atomic, so it keeps
// threads apart also on interpreters without the global lock.
struct HoldFlag {
    std::atomic<int> state{0};
};

class Hold {
public:
    enum class Mode { Shared, Exclusive };
    Hold() = default;
    Hold(Hold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), mode_(other.mode_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }
    // Raise RuntimeError ("Already mutably borrowed" / "Already borrowed") and return false when
    // the hold cannot be taken at once.
    bool acquire(HoldFlag& flag, Mode mode);
    void release() noexcept;

private:
    HoldFlag* flag_ = nullptr;
    Mode mode_ = Mode::Shared;
};

// Binds the arguments, then takes the hold on the receiver; false with a Python error set.
inline bool enter(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Arguments& out, Hold& hold, HoldFlag& flag, Hold::Mode mode) {
    return bind_arguments(signature, args, nargs, kwnames, out) && hold.acquire(flag, mode);
}

// Releases the interpreter lock for its scope; retakes it in the destructor, also while
// unwinding. No PyObject may be touched while it lives.
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

// Classes that define only == and != refuse the ordering operators with
// "Invalid cmp operator Lt" (Le, Gt, Ge). False with TypeError set for those.
bool check_equality_operator(int op);

// ---- Boundary ---------------------------------------------------------------------------------

// Raises the module's internal error (derived from BaseException) with `message`.
void raise_internal_error(const char* message);

// Calls `body` and turns any escaping C++ exception into a Python one.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown internal error");
    }
    return decltype(body()){};
}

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
