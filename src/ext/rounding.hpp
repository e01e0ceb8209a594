// Rounding from Python: the module function float_round, added to the module by its execution
// step. The rounding builders of Program live beside it and are declared in program.hpp; the
// decimal builders take their digits and method through to_decimal_evaluation.
#pragma once

#include <Python.h>

#include "core/formulae/evaluate.hpp"
#include "ext/binding.hpp"

namespace calvora::ext {

// Converts the `digits` (an int from 0 to 255, or None for no rounding) and `method` arguments
// of a decimal builder, at positions `digits_at` and `digits_at + 1` of `a`; omitted, they are
// None and "HALF-UP". False with the error set (an unknown method quoted as float_round does).
bool to_decimal_evaluation(const Arguments& a, std::size_t digits_at, DecimalEvaluation& out);

// As to_decimal_evaluation for the directed builders: `digits` (an int from 0 to 255) and a
// direction, "CEILING" (toward +infinity) or "FLOOR" (toward -infinity), both required.
bool to_directed_evaluation(const Arguments& a, std::size_t digits_at, DecimalEvaluation& out);

// Adds float_round to `module`; 0, or -1 with a Python error set.
int add_rounding_functions(PyObject* module);

}  // namespace calvora::ext
