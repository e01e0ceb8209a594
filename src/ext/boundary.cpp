// The module's internal error, raised for a broken invariant that reaches the boundary
// (SystemError while the type registry is not built yet), and formula errors with their place.
#include "ext/boundary.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "ext/pyref.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

namespace {

// Code points in code[0, bytes): Python indexes a str by character.
Py_ssize_t characters_before(std::string_view code, std::size_t bytes) noexcept {
    bytes = std::min(bytes, code.size());
    Py_ssize_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) count += (static_cast<unsigned char>(code[i]) & 0xC0) != 0x80;
    return count;
}

// The length of the UTF-8 sequence starting at `at` (1 past the end or on a stray byte).
std::size_t sequence_length(std::string_view code, std::size_t at) noexcept {
    if (at >= code.size()) return 0;
    std::size_t end = at + 1;
    while (end < code.size() && (static_cast<unsigned char>(code[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

struct FormulaErrorPlace {
    const char* reason;
    std::size_t start, end;  // bytes
    std::optional<TokenKind> kind;
    std::span<const TokenKind> expected;
};

FormulaErrorPlace place_of(std::string_view code, const ParseError& error) {
    return std::visit(
        [&](const auto& e) -> FormulaErrorPlace {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InvalidTokenError>) {
                return {"InvalidToken", e.location, e.location + sequence_length(code, e.location), {}, {}};
            } else if constexpr (std::is_same_v<T, UnrecognizedEofError>) {
                return {"UnrecognizedEof", e.location, e.location, {}, e.expected};
            } else if constexpr (std::is_same_v<T, UnrecognizedTokenError>) {
                return {"UnrecognizedToken", e.token.start, e.token.end, e.token.kind, e.expected};
            } else {
                static_assert(std::is_same_v<T, SubstepTooLargeError>);
                return {"SubstepTooLarge", e.token.start, e.token.end, e.token.kind, {}};
            }
        },
        error);
}

PyObject* new_str(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

void raise_internal_error(const char* message) {
    // No receiver reaches this far, so the class comes from the module imported under its name;
    // SystemError where there is none yet (a failure while the module is being made).
    PyErr_Clear();  // the internal error replaces whatever was pending, as it always has
    PyObject* cls = PyExc_SystemError;  // borrowed, as is the state's class below
    PyRef module;
    if (PyRef name = PyRef::steal(PyUnicode_FromString("Calvora._lowlevel")))
        module = PyRef::steal(PyImport_GetModule(name.get()));
    if (module && PyModule_Check(module.get()) && PyModule_GetDef(module.get()) == &lowlevel_module)
        if (PyObject* error = state_of_module(module.get()).internal_error) cls = error;
    PyErr_Clear();  // a failed look-up must not stand in for the error being raised
    PyErr_SetString(cls, message);
}

void raise_formula_error(std::string_view code, const ParseError& error) {
    const FormulaErrorPlace place = place_of(code, error);
    const std::size_t start = std::min(place.start, code.size()), end = std::min(place.end, code.size());
    PyRef message = PyRef::steal(new_str(render(error)));
    if (!message) return;
    PyRef exception = PyRef::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    if (!exception) return;
    PyRef expected = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(place.expected.size())));
    if (!expected) return;
    for (std::size_t i = 0; i < place.expected.size(); ++i) {
        PyObject* name = new_str(kind_name(place.expected[i]));
        if (!name) return;
        PyTuple_SET_ITEM(expected.get(), static_cast<Py_ssize_t>(i), name);  // steals `name`
    }
    const std::pair<const char*, PyRef> attributes[] = {
        {"reason", PyRef::steal(PyUnicode_FromString(place.reason))},
        {"position", PyRef::steal(PyLong_FromSsize_t(characters_before(code, start)))},
        {"end", PyRef::steal(PyLong_FromSsize_t(characters_before(code, end)))},
        {"token", PyRef::steal(new_str(code.substr(start, end - start)))},
        {"token_kind", place.kind ? PyRef::steal(new_str(kind_name(*place.kind))) : PyRef::borrow(Py_None)},
        {"expected", std::move(expected)},
    };
    for (const auto& [name, value] : attributes)
        if (!value || PyObject_SetAttrString(exception.get(), name, value.get()) < 0) return;
    PyErr_SetRaisedException(exception.release());
}

}  // namespace calvora::ext
