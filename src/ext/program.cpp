// Program: the class itself, its plain builders (bind, hold exclusively, convert, register),
// single execution and copying (hold shared). Builders of larger features live beside them
// (environment, formula, rounding, branching, matrix), and batch execution in batch.cpp.
#include "ext/program.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/run/batch.hpp"
#include "ext/demand.hpp"
#include "ext/types.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

using Mode = Hold::Mode;

// A capacity is only a hint; an absurd one must not turn into a huge allocation.
constexpr std::uint64_t kMaxCapacityHint = std::uint64_t{1} << 20;

// Builds an empty Program. The optional `capacity` only presizes the procedure registry.
PyObject* program_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The trailing 0 makes `capacity` optional. When it is omitted, a[0] is null and the
    // conversion below is skipped.
    static const Signature sig("Program.__init__", {"capacity"}, 0);
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    std::optional<std::uint64_t> capacity;
    // None is accepted through to_optional and leaves `capacity` empty, the same outcome as
    // omitting the argument.
    if (a[0] && !convert(a, 0, [](PyObject* o, auto& out) { return to_optional<std::uint64_t>(o, to_u64, out); },
                         capacity))
        return nullptr;
    ProgramValue value;
    // Only a given capacity presizes the VM, clamped to kMaxCapacityHint. For example, 5,000,000
    // becomes 1,048,576 (2 to the 20th), while 100 stays 100; without a capacity the VM is
    // default-constructed.
    if (capacity) value.vm = VM::with_capacity(std::min(*capacity, kMaxCapacityHint));
    // The value is moved into the new object. make_instance requires that move not to throw, so a
    // failed allocation leaves `value` to be destroyed here.
    return make_instance(type, std::move(value));
}

// Returns a new Program holding its own copy of this one's procedures and entry index.
PyObject* program_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.copy");
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    // A shared hold is enough because the source program is only read while it is copied.
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Shared)) return nullptr;
    ProgramValue copy = program;  // may throw; nothing is allocated yet
    // Py_TYPE(self) gives the copy the same class object as the source.
    return make_instance(Py_TYPE(self), std::move(copy));
}

PyObject* program_add_identity_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    static const Signature sig("Program.add_identity_procedure", {"index", "proc"});
    // The Identity procedure is built by add_sub_procedure, the shared helper for procedures that
    // wrap one sub-procedure.
    return add_sub_procedure<Identity>(sig, self, args, nargs, kwnames);
}

PyObject* program_add_undefined_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    static const Signature sig("Program.add_undefined_procedure", {"index", "title"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    // The title is optional. None leaves it empty, and an empty optional is stored as is in
    // ReturnUndefined.
    std::optional<std::string> title;
    // The index is converted first; a failing index skips the title.
    if (!convert(a, 0, to_u64, index) ||
        !convert(a, 1, [](PyObject* o, auto& out) { return to_optional<std::string>(o, to_string, out); }, title))
        return nullptr;
    return register_procedure(program, index, ReturnUndefined{std::move(title)});
}

PyObject* program_add_constant_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    static const Signature sig("Program.add_constant_procedure", {"index", "value"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    double value = 0.0;
    // The constant is stored as a float, so an int value goes through the same conversion.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_double, value)) return nullptr;
    return register_procedure(program, index, ReturnConstant{value});
}

PyObject* program_add_getattr_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const Signature sig("Program.add_getattr_procedure", {"index", "attr"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    std::string attr;
    // The attribute name is stored as a string, whether or not any commodity has that attribute.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_string, attr)) return nullptr;
    return register_procedure(program, index, GetAttribute{std::move(attr)});
}

PyObject* program_add_quantity_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    static const Signature sig("Program.add_quantity_procedure", {"index"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    if (!convert(a, 0, to_u64, index)) return nullptr;
    // GetQuantity takes no settings beyond its index.
    return register_procedure(program, index, GetQuantity{});
}

// "date", "start_date" or a datetime; ValueError for any other text.
bool to_period_end(PyObject* o, PeriodEnd& out) {
    // Any str is checked against the two keywords. An encoding failure is cleared and treated as
    // empty text, so the caller sees the ValueError below rather than the encoding error.
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (!utf8) PyErr_Clear();
        const std::string_view text = utf8 ? std::string_view(utf8, static_cast<std::size_t>(size)) : std::string_view();
        // Matching is exact and case-sensitive, so "Date" or " date" falls through to the
        // ValueError.
        if (text == "date" || text == "start_date") {
            out.kind = text == "date" ? PeriodEnd::Kind::Date : PeriodEnd::Kind::StartDate;
            return true;
        }
        PyErr_Format(PyExc_ValueError, "expected \"date\", \"start_date\" or a datetime, got %R", o);
        return false;
    }
    // The kind is set to Fixed before the datetime conversion. Any non-str object that to_datetime
    // rejects makes this converter fail.
    out.kind = PeriodEnd::Kind::Fixed;
    return to_datetime(o, out.fixed);
}

// Shared body of add_days_procedure and add_months_procedure. Only the unit differs; both ends
// accept the forms to_period_end reads.
PyObject* add_period(const Signature& sig, Period::Unit unit, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    Period period;
    period.unit = unit;
    // `start` is converted before `end`, and a failing start skips `end`. Both ends may be fixed
    // datetimes, demand-relative keywords, or a mix of the two.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_period_end, period.from) ||
        !convert(a, 2, to_period_end, period.to))
        return nullptr;
    return register_procedure(program, index, period);
}

PyObject* program_add_days_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_days_procedure", {"index", "start", "end"});
    return add_period(sig, Period::Unit::Days, self, args, nargs, kwnames);
}

PyObject* program_add_months_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_months_procedure", {"index", "start", "end"});
    return add_period(sig, Period::Unit::Months, self, args, nargs, kwnames);
}

bool to_nonempty_index_list(PyObject* o, std::vector<ProcedureIndex>& out) {
    // The index list is first converted by to_index_list. An empty result such as [] is then
    // rejected with ValueError.
    if (!to_index_list(o, out)) return false;
    if (!out.empty()) return true;
    PyErr_SetString(PyExc_ValueError, "expected at least one procedure, but got an empty list");
    return false;
}

// The body of add_min_procedure and add_max_procedure.
template <class Selection>
PyObject* add_selection_procedure(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    // Shared body of the min and max builders. `Selection` is Minimum or Maximum, built from the
    // procedure list in the order given.
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    std::vector<ProcedureIndex> procedures;
    // The list must hold at least one index. Whether those indices refer to procedures already
    // added is left to the registry inside register_procedure.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_nonempty_index_list, procedures)) return nullptr;
    return register_procedure(program, index, Selection{std::move(procedures)});
}

PyObject* program_add_min_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_min_procedure", {"index", "procs"});
    return add_selection_procedure<Minimum>(sig, self, args, nargs, kwnames);
}

PyObject* program_add_max_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_max_procedure", {"index", "procs"});
    return add_selection_procedure<Maximum>(sig, self, args, nargs, kwnames);
}

// Runs the program once, from its entry procedure, on one demand.
PyObject* program_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.execute", {"demand", "undefined"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    // A shared hold is enough because executing only reads the program.
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Shared)) return nullptr;
    const UnitaryDemand* demand = nullptr;  // lives as long as the bound argument
    if (!convert(a, 0, to_demand_ref, demand)) return nullptr;
    // Checked after the demand is converted, so an invalid demand is reported first, even on an
    // empty program.
    if (!check_executable(program)) return nullptr;
    // Execution starts at procedure_index, the last procedure added with success. `a[1]` is the
    // object handed back when the result is not a value.
    return map_result(program.vm.execute(*demand, program.procedure_index), a[1]);
}

PyObject* program_get_procedure_index(PyObject* self, void*) {
    // Converted as unsigned long long, so any index that to_u64 accepted comes back as a
    // non-negative int.
    return PyLong_FromUnsignedLongLong(program_of(self).procedure_index);
}

// `procedure_index` has no setter, so it is read-only from Python.
PyGetSetDef program_getset[] = {
    {"procedure_index", program_get_procedure_index, nullptr,
     "The index of the entry procedure: the one added last with success (0 while the program is empty).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Several entries point at functions defined in the other feature files. Every function is wrapped
// through method<> with the same fastcall-with-keywords convention.
PyMethodDef program_methods[] = {
    {"copy", method<program_copy>(), METH_FASTCALL | METH_KEYWORDS,
     "copy($self)\n--\n\nMake a deep copy of the program.\n\nYou can use this to cache programs that need further "
     "procedures.\nAfter you created a program, you may want enclose its top procedure\nas the sup-procedure, but "
     "keep the original program unaffected.\n"},
    {"add_identity_procedure", method<program_add_identity_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\nAdd an IdentityProcedure to "
     "the current program with the given `index`"},
    {"add_undefined_procedure", method<program_add_undefined_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_undefined_procedure(index: int, title: str = None)\n--\n\nAdd an UndefinedProcedure to the current "
     "program with the given `index`."},
    {"add_constant_procedure", method<program_add_constant_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_constant_procedure(index: int, value: float)\n--\n\nAdd a ConstantProcedure to the current program "
     "with the given `index`."},
    {"add_getattr_procedure", method<program_add_getattr_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_getattr_procedure(index: int, attr: str)\n--\n\nAdd a GetAttributeProcedure to the current program "
     "with the given\n`index`."},
    {"add_varname_procedure", method<program_add_varname_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_varname_procedure(index: ProcedureIndex, varname: str, default: float, /)\n--\n\nAdd a "
     "VariableProcedure, which reads the variable `varname` (or `default` when\nit is unbound), to the current "
     "program with the given `index`."},
    {"add_formula_procedure", method<program_add_formula_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_formula_procedure(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])\n--\n\n"
     "Add a FormulaProcedure to the current program with the given `index`.\n\nAll sub-procedures must have "
     "been already added to the program.\nOtherwise, raise a ValueError."},
    {"formula_tokens", method<program_formula_tokens>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "formula_tokens($cls, code)\n--\n\nThe tokens of the formula `code` as (kind, text, start, end) tuples, "
     "start and\nend in characters; raise ValueError as add_formula_procedure does when it\ndoes not parse."},
    {"add_ceil_procedure", method<program_add_ceil_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_ceil_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\nAdd a CeilRoundingProcedure to "
     "the current program with the given\n`index`."},
    {"add_floor_procedure", method<program_add_floor_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_floor_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\nAdd a FloorRoundingProcedure "
     "to the current program with the given\n`index`."},
    {"add_round_procedure", method<program_add_round_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_round_procedure(index: ProcedureIndex, digits: int, proc: ProcedureIndex, /)\n--\n\nAdd a "
     "RoundProcedure to the current program with the given\n`index`."},
    {"add_setenv_procedure", method<program_add_setenv_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
     "Add a SetEnvProcedure to the current program with the given `index`."},
    {"add_setfallback_procedure", method<program_add_setfallback_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_setfallback_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n"
     "--\n\nAdd a SetFallbackEnvProcedure to the current program with the given\n`index`."},
    {"add_branching_procedure_with_validity_pred",
     method<program_add_branching_procedure_with_validity_pred>(), METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_validity_pred(index: ProcedureIndex, "
     "branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]],"
     " otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
     "Add a branching procedure with branches using ValidityPredicate.\n\n"
     "If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
     "instead of the BranchingProcedure."},
    {"add_branching_procedure_with_execution_pred",
     method<program_add_branching_procedure_with_execution_pred>(), METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_execution_pred(index: ProcedureIndex, "
     "branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]],"
     " otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
     "Add a branching procedure with branches using ExecutionPredicate.\n\n"
     "If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
     "instead of the BranchingProcedure."},
    {"add_branching_procedure_with_quantity_pred",
     method<program_add_branching_procedure_with_quantity_pred>(), METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_quantity_pred(index: ProcedureIndex, "
     "branches: Sequence[Tuple[float, float, ProcedureIndex]],"
     " otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
     "Add a branching procedure with branches using QuantityPredicate.\n\n"
     "If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
     "instead of the BranchingProcedure."},
    {"add_branching_procedure_with_match_attr_pred",
     method<program_add_branching_procedure_with_match_attr_pred>(), METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_match_attr_pred(index: ProcedureIndex, "
     "branches: Sequence[Tuple[AttrId, CustomValue, ProcedureIndex]],"
     " otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
     "Add a branching procedure with branches using MatchesAttributePredicate\n\n"
     "If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
     "instead of the BranchingProcedure.\n\n"
     "In this implementation, the type AttrId is just a string (we assume\n"
     "these attributes are always from the commodity).  The type CustomValue\n"
     "can be numbers (float, and int), strings, datetime, timedelta and\n`ExternalObject`:class:\n"},
    {"add_branching_procedure_with_attr_in_range_pred",
     method<program_add_branching_procedure_with_attr_in_range_pred>(), METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_attr_in_range_pred(index: ProcedureIndex, "
     "branches: Sequence[Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]],"
     " otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
     "Add a branching procedure with branches using AttributeInRangePredicate\n\n"
     "If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
     "instead of the BranchingProcedure.\n\n"
     "In this implementation, the type AttrId is just a string (we assume\n"
     "these attributes are always from the commodity).  The type CustomValue\n"
     "can be numbers (float, and int), strings, datetime, timedelta and\n`ExternalObject`:class:\n"},
    {"add_matrix_procedure", method<program_add_matrix_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_matrix_procedure($self, index, matrix)\n--\n\nAdd a matrix procedure to the program."},
    {"add_quantity_procedure", method<program_add_quantity_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_quantity_procedure($self, index)\n--\n\nAdd a procedure whose value is the demand's quantity."},
    {"add_days_procedure", method<program_add_days_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_days_procedure($self, index, start, end)\n--\n\nAdd a procedure whose value is the number of days from "
     "`start` to `end`\nbetween their calendar dates (times of day left out), negative when `end`\ncomes first.  "
     "Each end is \"date\" (the demand's date), \"start_date\" or a\ndatetime."},
    {"add_months_procedure", method<program_add_months_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_months_procedure($self, index, start, end)\n--\n\nAdd a procedure whose value is the number of whole "
     "calendar months from\n`start` to `end`: a month counts once its day and time of day are reached\nagain "
     "(31 January to 28 February is 0).  The ends are those of\n`add_days_procedure`."},
    {"add_min_procedure", method<program_add_min_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_min_procedure($self, index, procs)\n--\n\nAdd a procedure whose value is the smallest of the values of "
     "the\nprocedures `procs` (at least one).  Every one is executed, in order; the\nfirst undefined result is the "
     "result, and a backtracking signal passes\nthrough at once."},
    {"add_max_procedure", method<program_add_max_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_max_procedure($self, index, procs)\n--\n\nAdd a procedure whose value is the largest of the values of "
     "the\nprocedures `procs` (at least one), with the rules of `add_min_procedure`."},
    {"add_branching_procedure_with_value_pred", method<program_add_branching_procedure_with_value_pred>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_branching_procedure_with_value_pred($self, index, proc, branches, otherwise, backtracking)\n--\n\n"
     "Add a branching procedure on the value of the procedure `proc`.\n\n"
     "`branches` holds `(from, to, target)` tuples: the branch is taken when\nfrom <= value < to (None leaves "
     "a bound open).  `otherwise` (a procedure\nindex or None) comes last.  `proc` runs first; its undefined "
     "result or\nits backtracking signal is the branching's outcome.  With `backtracking`\nthe branches run as "
     "those of a BacktrackingBranchingProcedure."},
    {"add_decimal_formula_procedure", method<program_add_decimal_formula_procedure>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_decimal_formula_procedure($self, index, code, procedures, digits=None, method='HALF-UP')\n--\n\n"
     "Add a formula procedure that computes in decimal, as `add_formula_procedure`\nadds one in floating point.\n\n"
     "Numbers, variables and sub-procedure values are taken at their shortest\ndecimal form (the digits of their "
     "repr) and each operation's result is\nrounded to 28 significant digits, ties to even.  With `digits`, the\n"
     "result is rounded to that many fractional digits by `method` (\"UP\",\n\"DOWN\" or \"HALF-UP\") before it "
     "becomes a float.  A division by zero or a\nnon-finite operand makes the formula compute in floating point "
     "instead\n(then rounded as `float_round` rounds)."},
    {"add_decimal_matrix_procedure", method<program_add_decimal_matrix_procedure>(), METH_FASTCALL | METH_KEYWORDS,
     "add_decimal_matrix_procedure($self, index, matrix, digits=None, method='HALF-UP')\n--\n\n"
     "Add a matrix procedure whose row results compute in decimal and are\nrounded as those of "
     "`add_decimal_formula_procedure`."},
    {"add_decimal_formula_procedure_directed", method<program_add_decimal_formula_procedure_directed>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_decimal_formula_procedure_directed($self, index, code, procedures, digits, direction)\n--\n\n"
     "Add a formula procedure that computes in decimal as those of\n`add_decimal_formula_procedure` do, its result "
     "rounded to `digits`\nfractional digits toward +infinity (`direction` \"CEILING\") or toward\n-infinity "
     "(\"FLOOR\"): with 0 digits, the decimal `ceil` and `floor`."},
    {"add_decimal_matrix_procedure_directed", method<program_add_decimal_matrix_procedure_directed>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_decimal_matrix_procedure_directed($self, index, matrix, digits, direction)\n--\n\n"
     "Add a matrix procedure whose row results compute in decimal and are\nrounded as those of "
     "`add_decimal_formula_procedure_directed`."},
    {"execute", method<program_execute>(), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, demand, undefined)\n--\n\nExecute the program on a given unitary demand.  The value of "
     "`undefined`\nis any Python object which is passed back when the program returns\nUndefined."},
    {"execute_many", method<program_execute_many>(), METH_FASTCALL | METH_KEYWORDS,
     "execute_many($self, demands, undefined)\n--\n\n"},
    {"execute_arrow", method<program_execute_arrow>(), METH_FASTCALL | METH_KEYWORDS, kExecuteArrowDoc},
    {"explain", method<program_explain>(), METH_FASTCALL | METH_KEYWORDS,
     "explain($self, demand, undefined)\n--\n\n"
     "Execute the program on one demand, as `execute` does, recording every step.\n\n"
     "Return `(price, steps, omitted)`: `price` as `execute` returns it; `steps` one tuple\n"
     "per procedure visited, parents before their children, `(depth, index, kind,\n"
     "outcome, detail, branch, row, backtracks)`: `depth` 0 for the entry procedure,\n"
     "`kind` the procedure kind (\"constant\", \"undefined\", \"attribute\", \"variable\",\n"
     "\"environment\", \"fallback\", \"identity\", \"round\", \"ceil\", \"floor\", \"formula\",\n"
     "\"branch\", \"backtracking_branch\", \"matrix\", \"decimal_formula\", \"decimal_matrix\",\n"
     "\"quantity\", \"min\", \"max\", \"value_branch\"), `outcome` \"value\", \"undefined\",\n"
     "\"backtrack\" or \"error\", `detail` the value or the undefined result's title\n"
     "(None otherwise), `branch` the position in the branch list of the branch whose\n"
     "outcome a branching returned (the otherwise branch comes last), `row` the matrix\n"
     "row that matched, `backtracks` the signals a backtracking branching caught.\n"
     "At most 1,048,576 steps are recorded; `omitted` counts the steps left out."},
    {nullptr, nullptr, 0, nullptr},
};

// Documents the building rules the registry enforces: unique indices, sub-procedures first, and
// the last procedure added as the entry point.
const char kProgramDoc[] =
    "Program(capacity=None)\n--\n\n"
    "A pricing program: the representation of a program, with a delicate API.\n\n"
    "Prefer the package's `create_program` function to build programs.  The rules:\n\n"
    "- Each procedure is identified by a unique unsigned integer, given as the\n"
    "  `index` parameter.  Reusing an index raises ValueError.\n"
    "- The sub-procedures of a procedure must be added first, and are referred\n"
    "  to by their indices.\n"
    "- The last procedure added is the entry point of the program.\n\n"
    "The methods form two groups: the `add_` methods build the program, and\n"
    "`execute` and `execute_many` execute it for demands.\n\n"
    "`capacity`, when given, sizes the registry in advance for that many\n"
    "procedures; it limits nothing.";

}  // namespace

// Maps each registry error kind to a ValueError that carries the index. For example, reusing index
// 7 gives "Duplicated procedure index: 7".
void registry_error_to_pyerr(const RegistryError& error) {
    switch (error.kind) {
        case RegistryError::Kind::DuplicatedProcedure:
            PyErr_Format(PyExc_ValueError, "Duplicated procedure index: %llu",
                         static_cast<unsigned long long>(error.index));
            return;
        case RegistryError::Kind::MissingProcedure:
            PyErr_Format(PyExc_ValueError, "Missing procedure index %llu", static_cast<unsigned long long>(error.index));
            return;
    }
}

// The entry point moves only when the VM accepts the procedure. For example, adding 1, then 2,
// then 1 again raises on the third call, and procedure_index stays 2.
PyObject* register_procedure(ProgramValue& program, ProcedureIndex index, Procedure procedure) {
    if (auto error = program.vm.add_procedure(index, std::move(procedure))) {
        registry_error_to_pyerr(*error);
        return nullptr;
    }
    program.procedure_index = index;
    Py_RETURN_NONE;
}

// Any result other than a value maps to the caller's `undefined` object. It is returned as a new
// reference because the argument is only borrowed.
PyObject* map_result(const ProcessResult& result, PyObject* undefined) {
    if (result.is_value()) return PyFloat_FromDouble(result.as_value());
    return Py_NewRef(undefined);
}

// The batch form does the same for an optional-like BatchResult: an engaged result becomes a
// float, and an empty one becomes `undefined`.
PyObject* map_result(const BatchResult& result, PyObject* undefined) {
    if (result) return PyFloat_FromDouble(*result);
    return Py_NewRef(undefined);
}

// Converter for convert(). It accepts only this module's Program class and points `out` at its
// value, which is valid while the object lives.
bool to_program(PyObject* o, ProgramValue*& out) {
    if (!check_instance(o, own_class(o, &ModuleState::program), "Program")) return false;
    out = &program_of(o);
    return true;
}

// Executing needs at least one procedure; an empty VM raises ValueError instead.
bool check_executable(const ProgramValue& program) {
    if (!program.vm.empty()) return true;
    PyErr_SetString(PyExc_ValueError, "Cannot execute an empty program: add a procedure first");
    return false;
}

// Registers the Program class with its constructor, its methods and the read-only procedure_index
// attribute.
PyTypeObject* create_program_type(PyObject* module) {
    return create_type<ProgramValue>(module, "Calvora.Program", kProgramDoc,
                                     {
                                         {Py_tp_new, slot<program_new>()},
                                         {Py_tp_methods, program_methods},
                                         {Py_tp_getset, program_getset},
                                     });
}

}  // namespace calvora::ext
