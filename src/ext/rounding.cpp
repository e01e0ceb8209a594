// Rounding from Python: the Round, Ceil and Floor builders of Program and the module function
// float_round. The method name is parsed after the arguments are converted and before anything is
// registered, so a bad name is reported whatever else is wrong with the call.
#include "ext/rounding.hpp"

#include <optional>
#include <cstddef>
#include <string_view>

#include "core/base/rounding.hpp"
#include "ext/program.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

bool check_str(PyObject* o, PyObject*& out) {
    if (!PyUnicode_Check(o)) {
        raise_not_instance(o, "str");
        return false;
    }
    out = o;
    return true;
}

// `name` is a str. Raises ValueError quoting the name as passed unless it is one of the three;
// a str that has no UTF-8 form (a lone surrogate) is just another unknown name.
std::optional<RoundingMethod> parse_method_or_raise(PyObject* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    std::optional<RoundingMethod> method;
    if (utf8)
        method = parse_method(std::string_view(utf8, static_cast<std::size_t>(size)));
    else
        PyErr_Clear();
    if (!method) PyErr_Format(PyExc_ValueError, "Invalid rounding method %U", name);
    return method;
}

PyObject* float_round(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The docstring shows defaults that were never applied; every argument is required.
    static const Signature sig("float_round", {"value", "precision_digits", "rounding_method"}, 3, 0, false);
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    double value = 0.0;
    std::uint8_t digits = 0;
    PyObject* name = nullptr;  // borrowed from the arguments
    if (!convert(a, 0, to_double, value) || !convert(a, 1, to_u8, digits) || !convert(a, 2, check_str, name))
        return nullptr;
    const std::optional<RoundingMethod> method = parse_method_or_raise(name);
    if (!method) return nullptr;
    return PyFloat_FromDouble(calvora::round(*method, value, digits));
}

PyMethodDef rounding_functions[] = {
    {"float_round", method<float_round>(), METH_FASTCALL | METH_KEYWORDS,
     "float_round(value, precision_digits=2, rounding_method='HALF-UP')\n--\n\nRounds the 'value' with as many "
     "precision digits (after the decimal point)\nusing a rounding method (one of \"UP\", \"DOWN\", \"HALF-UP\")."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* program_add_round_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_round_procedure", {"index", "digits", "method", "proc"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0, proc = 0;
    std::uint8_t digits = 0;
    PyObject* name = nullptr;  // borrowed from the arguments
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_u8, digits) || !convert(a, 2, check_str, name) ||
        !convert(a, 3, to_u64, proc))
        return nullptr;
    const std::optional<RoundingMethod> method = parse_method_or_raise(name);
    if (!method) return nullptr;
    return register_procedure(program, index, Round{digits, *method, proc});
}

bool to_decimal_evaluation(const Arguments& a, std::size_t digits_at, DecimalEvaluation& out) {
    std::optional<std::uint8_t> digits;
    PyObject* name = nullptr;  // borrowed from the arguments
    if (a[digits_at] &&
        !convert(a, digits_at, [](PyObject* o, auto& d) { return to_optional<std::uint8_t>(o, to_u8, d); }, digits))
        return false;
    if (a[digits_at + 1] && !convert(a, digits_at + 1, check_str, name)) return false;
    std::optional<RoundingMethod> method = RoundingMethod::HalfUp;
    if (name) method = parse_method_or_raise(name);
    if (!method) return false;
    out.rounding.reset();
    if (digits) out.rounding = DecimalRounding{*digits, *method};
    return true;
}

bool to_directed_evaluation(const Arguments& a, std::size_t digits_at, DecimalEvaluation& out) {
    std::uint8_t digits = 0;
    PyObject* name = nullptr;  // borrowed from the arguments
    if (!convert(a, digits_at, to_u8, digits) || !convert(a, digits_at + 1, check_str, name)) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) PyErr_Clear();
    const std::string_view text = utf8 ? std::string_view(utf8, static_cast<std::size_t>(size)) : std::string_view();
    if (text == "CEILING") {
        out.rounding = DecimalRounding{digits, RoundingMethod::Ceiling};
    } else if (text == "FLOOR") {
        out.rounding = DecimalRounding{digits, RoundingMethod::Floor};
    } else {
        PyErr_Format(PyExc_ValueError, "Invalid rounding direction %R (expected \"CEILING\" or \"FLOOR\")", name);
        return false;
    }
    return true;
}

PyObject* program_add_ceil_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_ceil_procedure", {"index", "proc"});
    return add_sub_procedure<Ceil>(sig, self, args, nargs, kwnames);
}

PyObject* program_add_floor_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_floor_procedure", {"index", "proc"});
    return add_sub_procedure<Floor>(sig, self, args, nargs, kwnames);
}

int add_rounding_functions(PyObject* module) { return PyModule_AddFunctions(module, rounding_functions); }

}  // namespace calvora::ext
