// The boundary between C++ and CPython: no C++ exception reaches the interpreter. Every function
// CPython calls runs its body through guarded(), which turns std::bad_alloc into MemoryError and
// any other escaping exception into the module's internal error.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>

#include "core/formulae/grammar.hpp"

namespace calvora::ext {

// Raises the module's internal error (derived from BaseException) with `message`.
void raise_internal_error(const char* message);

// Raises ValueError for a formula the parser refused. The message is the parser's own text (its
// offsets count UTF-8 bytes); the place rides along as attributes, in characters of `code`, so
// that callers need not read it back out of the text:
//   reason      "InvalidToken", "UnrecognizedEof", "UnrecognizedToken" or "SubstepTooLarge"
//   position    where the offending token starts (the end of the text for UnrecognizedEof)
//   end         where it ends (position + 1 for an invalid character, position at the end)
//   token       its text ("" at the end of the text)
//   token_kind  its kind's name ("Number", "CloseParen", ...), None for an invalid character or
//               the end of the text
//   expected    the kinds' names that could have stood there, a tuple (empty where the parser
//               does not say)
void raise_formula_error(std::string_view code, const ParseError& error);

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
