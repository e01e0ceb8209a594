// Rounding from Python: the module function float_round, added to the module by its execution
// step. The rounding builders of Program live beside it and are declared in program.hpp.
#pragma once

#include <Python.h>

namespace calvora::ext {

// Adds float_round to `module`; 0, or -1 with a Python error set.
int add_rounding_functions(PyObject* module);

}  // namespace calvora::ext
