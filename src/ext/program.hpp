// The Program class: a procedure registry (VM) and its entry index, built by the add_* methods
// and executed on demands one at a time or in parallel batches.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/run/batch.hpp"
#include "core/run/vm.hpp"
#include "ext/binding.hpp"
#include "ext/convert.hpp"
#include "ext/object.hpp"

namespace calvora::ext {

// The C++ value of a Program instance.
struct ProgramValue {
    HoldFlag hold;
    VM vm;
    ProcedureIndex procedure_index = 0;
};

inline ProgramValue& program_of(PyObject* self) noexcept { return value_of<ProgramValue>(self); }
// A Program instance's value; TypeError otherwise.
bool to_program(PyObject* o, ProgramValue*& out);

// Registers `procedure` under `index` and makes it the entry; raises ValueError on a registry
// error. The caller holds the program exclusively. Returns None or nullptr.
PyObject* register_procedure(ProgramValue& program, ProcedureIndex index, Procedure procedure);
void registry_error_to_pyerr(const RegistryError& error);
// The body of a builder taking (index, proc) that registers SubProcedure{proc}: identity, ceil,
// floor. Binds, holds the program exclusively, converts, registers.
template <class SubProcedure>
PyObject* add_sub_procedure(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0, proc = 0;
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_u64, proc)) return nullptr;
    return register_procedure(program, index, SubProcedure{proc});
}

// New reference: a float, or `undefined` itself.
PyObject* map_result(const ProcessResult& result, PyObject* undefined);
PyObject* map_result(const BatchResult& result, PyObject* undefined);
// Raises when the program cannot be executed (nothing was added); the caller holds the program.
bool check_executable(const ProgramValue& program);

// Methods defined beside their feature (method-table bodies; see binding.hpp).
// Variables and environments (environment.cpp).
PyObject* program_add_varname_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_setenv_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_setfallback_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
// Formulas (formula.cpp).
// The formula of `code`, or nothing with ValueError set as raise_formula_error sets it.
std::optional<Formula> parse_formula(std::string_view code);
PyObject* program_add_formula_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_formula_tokens(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Batches (batch.cpp).
PyObject* program_execute_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Arrow demands (arrow_demands.cpp).
PyObject* program_execute_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kExecuteArrowDoc[];
// Traced execution (explain.cpp).
PyObject* program_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Rounding (rounding.cpp).
PyObject* program_add_round_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_ceil_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_floor_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_decimal_formula_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames);
PyObject* program_add_decimal_formula_procedure_directed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                         PyObject* kwnames);

// Branching builders (branching.cpp).
PyObject* program_add_branching_procedure_with_validity_pred(PyObject* self, PyObject* const* args,
                                                             Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_branching_procedure_with_execution_pred(PyObject* self, PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_branching_procedure_with_quantity_pred(PyObject* self, PyObject* const* args,
                                                             Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_branching_procedure_with_match_attr_pred(PyObject* self, PyObject* const* args,
                                                               Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_branching_procedure_with_attr_in_range_pred(PyObject* self, PyObject* const* args,
                                                                  Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_branching_procedure_with_value_pred(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                          PyObject* kwnames);
// Matrix builder (matrix.cpp).
PyObject* program_add_matrix_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* program_add_decimal_matrix_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames);
PyObject* program_add_decimal_matrix_procedure_directed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames);

}  // namespace calvora::ext
