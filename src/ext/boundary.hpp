// The boundary between C++ and CPython: no C++ exception reaches the interpreter. Every function
// CPython calls runs its body through guarded(), which turns std::bad_alloc into MemoryError and
// any other escaping exception into the module's internal error.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

namespace calvora::ext {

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

// Takes the interpreter lock for its scope from any thread, whether or not that thread holds it
// already or has ever run Python: for callbacks that foreign code (Arrow consumers) makes.
class EnsuredGil {
public:
    EnsuredGil() noexcept : state_(PyGILState_Ensure()) {}
    ~EnsuredGil() { PyGILState_Release(state_); }
    EnsuredGil(const EnsuredGil&) = delete;
    EnsuredGil& operator=(const EnsuredGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace calvora::ext
