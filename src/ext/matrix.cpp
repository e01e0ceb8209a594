// MatrixRow and MatrixProcedure, the builders of matrix procedures, and Program.add_matrix_procedure.
// Builders are copied whenever they are handed on (a row into a matrix, a matrix into a program),
// so a Python builder can be changed or reused afterwards without touching what was added.
#include <string>
#include <utility>
#include <vector>

#include "core/program/matrix.hpp"
#include "ext/program.hpp"
#include "ext/rounding.hpp"
#include "ext/types.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

using Mode = Hold::Mode;
using Binding = std::pair<std::string, double>;

// The builder state behind a Python MatrixRow. `hold` guards the three lists. Each list keeps its
// entries in the order they were added and accepts repeats. row_cells later flattens the lists in
// field order: conditions, then variables, then defaults.
struct MatrixRowValue {
    HoldFlag hold;
    std::vector<MatrixCondition> conditions;
    std::vector<Binding> variables;
    std::vector<Binding> defaults;
};

// The builder state behind a Python MatrixProcedure. Each finished row is a copy of a MatrixRow's
// cells paired with its parsed result. Rows are kept in the order add_row accepted them, which is
// the order the class docstring says rows are tried.
struct MatrixProcedureValue {
    HoldFlag hold;
    std::vector<MatrixRow> rows;
};

// Converter for convert(). It accepts only an instance of this module's own MatrixRow class,
// looked up through the module state reached from the object. `out` then points at the C++ value
// inside that object, so it is valid only while the Python object lives.
bool to_matrix_row(PyObject* o, MatrixRowValue*& out) {
    if (!check_instance(o, own_class(o, &ModuleState::matrix_row), "MatrixRow")) return false;
    out = &value_of<MatrixRowValue>(o);
    return true;
}

// The MatrixProcedure counterpart of to_matrix_row. A row passed where a matrix is expected fails
// the instance check and is reported under the name "MatrixProcedure".
bool to_matrix_procedure(PyObject* o, MatrixProcedureValue*& out) {
    if (!check_instance(o, own_class(o, &ModuleState::matrix_procedure), "MatrixProcedure")) return false;
    out = &value_of<MatrixProcedureValue>(o);
    return true;
}

// ---- MatrixRow --------------------------------------------------------------------------------

PyObject* matrix_row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // MatrixRow takes no parameters. The arguments are still bound against the empty signature
    // before the row is built.
    static const Signature sig("MatrixRow.__init__");
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    // A new row starts with no conditions, no variables and no defaults.
    return make_instance(type, MatrixRowValue{});
}

// Binds and converts the arguments with `make` (Arguments -> optional entry), then appends the
// entry to the list `member` selects, all under an exclusive hold on the row.
template <class Make, class Member>
PyObject* append_to_row(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Make make, Member member) {
    Arguments a(sig);
    Hold hold;
    MatrixRowValue& row = value_of<MatrixRowValue>(self);
    // enter binds the arguments and takes the row's hold exclusively in one step. If it fails,
    // nothing is converted and the row is left untouched.
    if (!enter(sig, args, nargs, kwnames, a, hold, row.hold, Mode::Exclusive)) return nullptr;
    // The whole entry is built before anything is appended. A conversion that fails on the last
    // argument therefore leaves the row exactly as it was, with no half-filled entry.
    auto entry = make(a);
    if (!entry) return nullptr;
    (row.*member).push_back(*std::move(entry));
    Py_RETURN_NONE;
}

// `Member` is a pointer to one of the row's two Binding lists, variables or defaults. Both take a
// name from argument 0 and a float from argument 1, so one body serves add_variable and
// add_default. Appending never replaces: adding the same name twice keeps both entries, in order.
template <auto Member>
PyObject* add_binding(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return append_to_row(
        sig, self, args, nargs, kwnames,
        [](const Arguments& a) -> std::optional<Binding> {
            Binding binding;
            // The short-circuit keeps the conversions in parameter order. When the name fails to
            // convert, the value is never converted and no binding is produced.
            if (!convert(a, 0, to_string, binding.first) || !convert(a, 1, to_double, binding.second))
                return std::nullopt;
            return binding;
        },
        Member);
}

// Fixes the destination list to `conditions`. Each add_condition_* method then only has to supply
// the factory that turns its bound arguments into one MatrixCondition.
template <class Make>
PyObject* add_condition(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Make make) {
    return append_to_row(sig, self, args, nargs, kwnames, make, &MatrixRowValue::conditions);
}

PyObject* matrix_row_add_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_default", {"variable", "value"});
    // Takes the same arguments as add_variable; only the destination list differs. row_cells later
    // turns these entries into Default cells rather than Variable cells.
    return add_binding<&MatrixRowValue::defaults>(sig, self, args, nargs, kwnames);
}

PyObject* matrix_row_add_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_variable", {"variable", "value"});
    return add_binding<&MatrixRowValue::variables>(sig, self, args, nargs, kwnames);
}

PyObject* matrix_row_add_condition_attr_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_attr_is", {"attr", "value"});
    return add_condition(sig, self, args, nargs, kwnames, [](const Arguments& a) -> std::optional<MatrixCondition> {
        // The attribute name and value start empty and are filled by the conversions below. The
        // value goes through to_typed_value, so it keeps its own kind instead of being forced to a
        // float.
        MatrixCondition::AttributeIs c{{}, TypedValue{}};
        if (!convert(a, 0, to_string, c.attribute) || !convert(a, 1, to_typed_value, c.value)) return std::nullopt;
        return MatrixCondition(std::move(c));
    });
}

PyObject* matrix_row_add_condition_quantity_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_quantity_is", {"quantity"});
    return add_condition(sig, self, args, nargs, kwnames, [](const Arguments& a) -> std::optional<MatrixCondition> {
        // The quantity is a plain float, so an int argument goes through the same float conversion
        // as a float one.
        MatrixCondition::QuantityIs c{0.0};
        if (!convert(a, 0, to_double, c.quantity)) return std::nullopt;
        return MatrixCondition(c);
    });
}

PyObject* matrix_row_add_condition_attr_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_attr_in_range", {"attr", "lower", "upper"});
    return add_condition(sig, self, args, nargs, kwnames, [](const Arguments& a) -> std::optional<MatrixCondition> {
        // The two bounds are converted independently with to_typed_value and stored as given. They
        // are not compared with each other here.
        MatrixCondition::AttributeInRange c{{}, TypedValue{}, TypedValue{}};
        if (!convert(a, 0, to_string, c.attribute) || !convert(a, 1, to_typed_value, c.lower) ||
            !convert(a, 2, to_typed_value, c.upper))
            return std::nullopt;
        return MatrixCondition(std::move(c));
    });
}

template <class Condition>
std::optional<MatrixCondition> make_date_is(const Arguments& a) {
    // `Condition` is any date condition type with a `date` member. It is value-initialized and
    // then filled by the datetime conversion, so one template serves both the start-date and
    // demand-date conditions.
    Condition c{};
    if (!convert(a, 0, to_datetime, c.date)) return std::nullopt;
    return MatrixCondition(c);
}

template <class Condition>
std::optional<MatrixCondition> make_date_range(const Arguments& a) {
    // Same pattern for the range conditions with `start` and `end` members. `start` is converted
    // first, and a failure there skips `end`.
    Condition c{};
    if (!convert(a, 0, to_datetime, c.start) || !convert(a, 1, to_datetime, c.end)) return std::nullopt;
    return MatrixCondition(c);
}

PyObject* matrix_row_add_condition_start_date_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_start_date_is", {"date"});
    // The factory here is a function-template instantiation rather than a lambda. append_to_row
    // calls it the same way, with the bound arguments.
    return add_condition(sig, self, args, nargs, kwnames, make_date_is<MatrixCondition::StartDateIs>);
}

PyObject* matrix_row_add_condition_demand_date_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_demand_date_is", {"date"});
    return add_condition(sig, self, args, nargs, kwnames, make_date_is<MatrixCondition::DemandDateIs>);
}

PyObject* matrix_row_add_condition_quantity_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_quantity_in_range", {"min", "max"});
    return add_condition(sig, self, args, nargs, kwnames, [](const Arguments& a) -> std::optional<MatrixCondition> {
        // `min` and `max` are stored as given, in that order. A row with min 5 and max 5 is
        // accepted by this method.
        MatrixCondition::QuantityInRange c{0.0, 0.0};
        if (!convert(a, 0, to_double, c.min) || !convert(a, 1, to_double, c.max)) return std::nullopt;
        return MatrixCondition(c);
    });
}

PyObject* matrix_row_add_condition_start_date_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_start_date_in_range", {"start", "end"});
    return add_condition(sig, self, args, nargs, kwnames, make_date_range<MatrixCondition::StartDateInRange>);
}

PyObject* matrix_row_add_condition_demand_date_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    static const Signature sig("MatrixRow.add_condition_demand_date_in_range", {"start", "end"});
    return add_condition(sig, self, args, nargs, kwnames, make_date_range<MatrixCondition::DemandDateInRange>);
}

// Each entry uses METH_FASTCALL | METH_KEYWORDS, which matches the (self, args, nargs, kwnames)
// shape of the functions above, wrapped through method<>. In each docstring the part before
// "\n--\n\n" is the text signature Python exposes. The all-null entry ends the table.
PyMethodDef matrix_row_methods[] = {
    {"add_default", method<matrix_row_add_default>(), METH_FASTCALL | METH_KEYWORDS,
     // Text fixed by the module's interface, oddities included: keep it byte for byte.
     "add_default($self, variable, value)\n--\n\n"
     "Set the default value of the given variable.  This doesn't overrides\n"
     "the value of the variable, only sets the default. The scope of this\n"
     "default is just the row."},
    {"add_variable", method<matrix_row_add_variable>(), METH_FASTCALL | METH_KEYWORDS,
     "add_variable($self, variable, value)\n--\n\n"
     "Set the value of the given variable.  This overrides the value of the\n"
     "variable.  The scope of this binding is just the row."},
    {"add_condition_attr_is", method<matrix_row_add_condition_attr_is>(), METH_FASTCALL | METH_KEYWORDS,
     "add_condition_attr_is($self, attr, value)\n--\n\n"
     "Add a condition checking that the attribute named `attr` has the given\n"
     "value for all the commodities in the demand."},
    {"add_condition_quantity_is", method<matrix_row_add_condition_quantity_is>(), METH_FASTCALL | METH_KEYWORDS,
     "add_condition_quantity_is($self, quantity)\n--\n\n"
     "Add a condition checking the requests' quantities are all the given\n"
     "value."},
    {"add_condition_attr_in_range", method<matrix_row_add_condition_attr_in_range>(), METH_FASTCALL | METH_KEYWORDS,
     "add_condition_attr_in_range($self, attr, lower, upper)\n--\n\n"
     "Add a condition checking that the attribute named `attr` has a value\n"
     "in the range `start`, `end` (excluded) for all the commodities in the\n"
     "demand."},
    {"add_condition_start_date_is", method<matrix_row_add_condition_start_date_is>(), METH_FASTCALL | METH_KEYWORDS,
     // Text fixed by the module's interface, oddities included: keep it byte for byte.
     "add_condition_start_date_is($self, date)\n--\n\n"
     "Add a condition checking the commodities's date are all the given\n"
     "value."},
    {"add_condition_demand_date_is", method<matrix_row_add_condition_demand_date_is>(), METH_FASTCALL | METH_KEYWORDS,
     "add_condition_demand_date_is($self, date)\n--\n\n"
     "Add a condition checking the demand's date is exactly a given value."},
    {"add_condition_quantity_in_range", method<matrix_row_add_condition_quantity_in_range>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_condition_quantity_in_range($self, min, max)\n--\n\n"
     "Add a condition checking the requests' quantities are all in the range\n"
     "`start`, `end` (excluding `end`)."},
    {"add_condition_start_date_in_range", method<matrix_row_add_condition_start_date_in_range>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_condition_start_date_in_range($self, start, end)\n--\n\n"
     "Add a condition checking the commodities's date are all in the range\n"
     "`start`, `end` (excluding `end`)."},
    {"add_condition_demand_date_in_range", method<matrix_row_add_condition_demand_date_in_range>(),
     METH_FASTCALL | METH_KEYWORDS,
     "add_condition_demand_date_in_range($self, start, end)\n--\n\n"
     "Add a condition checking the demand's date is in the range `start`,\n"
     "`end` (excluding `end`)."},
    {nullptr, nullptr, 0, nullptr},
};

// Follows the same text-signature convention: "MatrixRow()" before the "--" line, then the help
// text.
const char kMatrixRowDoc[] = "MatrixRow()\n--\n\nThe row of conditions, variables and defaults.\n";

// ---- MatrixProcedure --------------------------------------------------------------------------

PyObject* matrix_procedure_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Like MatrixRow, MatrixProcedure takes no parameters and starts with no rows.
    static const Signature sig("MatrixProcedure.__init__");
    Arguments a(sig);
    if (!bind_arguments(sig, args, kwargs, a)) return nullptr;
    return make_instance(type, MatrixProcedureValue{});
}

// The cells of a row: its conditions, then its variables, then its defaults, each in the order
// they were added. The caller holds the row.
std::vector<MatrixCell> row_cells(const MatrixRowValue* row) {
    // The caller must already hold the row, at least shared, because every list is read here.
    std::vector<MatrixCell> cells;
    // Reserves the exact total. For example, 2 conditions, 1 variable and 1 default give capacity
    // 4, and the cells come out as condition, condition, variable, default.
    cells.reserve(row->conditions.size() + row->variables.size() + row->defaults.size());
    for (const MatrixCondition& condition : row->conditions) cells.emplace_back(condition);
    // Names and values are copied into the cells, so the builder row keeps its own entries
    // unchanged.
    for (const auto& [name, value] : row->variables) cells.emplace_back(MatrixCell::Variable{name, value});
    for (const auto& [name, value] : row->defaults) cells.emplace_back(MatrixCell::Default{name, value});
    return cells;
}

// A str is a formula, anything else a fixed result through the float conversion.
bool to_matrix_result(PyObject* o, std::optional<MatrixResult>& out) {
    // str is tested first. Every non-str object, ints and bools included, goes through to_double
    // and becomes a fixed result; only a str is parsed as a formula.
    if (!PyUnicode_Check(o)) {
        double x = 0.0;
        if (!to_double(o, x)) return false;
        out.emplace(x);
        return true;
    }
    std::string_view code;
    if (!to_string_view(o, code)) return false;
    // The formula is parsed here, at build time. Text that does not parse makes add_row fail
    // before anything is appended.
    std::optional<Formula> formula = parse_formula(code);
    if (!formula) return false;
    out.emplace(std::move(*formula));
    return true;
}

// Appends one row: the cells copied from a MatrixRow plus a result taken from `code`, either a
// number or formula text. The matrix is held exclusively for the whole call.
PyObject* matrix_procedure_add_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("MatrixProcedure.add_row", {"row", "code"});
    Arguments a(sig);
    Hold hold;
    MatrixProcedureValue* matrix = &value_of<MatrixProcedureValue>(self);
    // The matrix builder is held exclusively until return. The row's hold is a separate one, taken
    // below only long enough to copy the row.
    if (!enter(sig, args, nargs, kwnames, a, hold, matrix->hold, Mode::Exclusive)) return nullptr;
    MatrixRowValue* row = nullptr;
    if (!convert(a, 0, to_matrix_row, row)) return nullptr;
    // The row is copied at once; the shared hold only has to cover the copy.
    std::vector<MatrixCell> cells;
    {
        Hold row_hold;
        // A shared hold is enough because the row is only read. If the hold cannot be taken, the
        // call returns before anything is copied.
        if (!row_hold.acquire(row->hold, Mode::Shared)) return nullptr;
        cells = row_cells(row);
    }
    // After a successful convert this optional is always engaged, because both success branches of
    // to_matrix_result emplace a value. That is what makes `*result` below defined.
    std::optional<MatrixResult> result;
    if (!convert(a, 1, to_matrix_result, result)) return nullptr;
    // A matrix result formula may not refer to sub-procedures, so any nonzero maximum sub-step
    // index rejects the row. For example, an index of 2 raises ValueError "...found 2", and the
    // matrix stays unchanged.
    if (const Formula* formula = std::get_if<Formula>(&*result); formula && formula->max_substep_index() != 0) {
        PyErr_Format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                     static_cast<unsigned long long>(formula->max_substep_index()));
        return nullptr;
    }
    // Appended only after every check, so any failure above leaves `rows` as it was. The cells and
    // the result are moved into the new row.
    matrix->rows.push_back(MatrixRow{std::move(cells), *std::move(result)});
    Py_RETURN_NONE;
}

// add_row is the only method of MatrixProcedure. Its docstring documents both the formula form and
// the number form of `code`.
PyMethodDef matrix_procedure_methods[] = {
    {"add_row", method<matrix_procedure_add_row>(), METH_FASTCALL | METH_KEYWORDS,
     // Text fixed by the module's interface, oddities included: keep it byte for byte.
     "add_row(self, row, code)\n--\n\n"
     "Add a row to the matrix.\n\n"
     ":param row: The conditions, variables and defaults in a row\n"
     ":type row: `MatrixRow`:class:\n\n"
     ":param code: The result or formula code.  If `code` is a string, it\n"
     "             will be regarded as a formula.  If it is a number, then\n"
     "             it's a direct result.\n"
     ":type code: int | float | str"},
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring states the matching rule: the first row whose conditions all match gives the
// result.
const char kMatrixProcedureDoc[] =
    "MatrixProcedure()\n--\n\n"
    "A procedure which computes prices based on a matrix.\n\n"
    "Each row has many conditions, variables, defaults and a result.  All the\n"
    "conditions must match in order to get the result.  The first row for which\n"
    "the demand matches all conditions returns.\n\n"
    "If no row matches, signal a backtrack or return Undefined.\n";

}  // namespace

// MatrixRowValue has no traverse or clear member, so create_type gives this class neither GC slots
// nor the GC flag.
PyTypeObject* create_matrix_row_type(PyObject* module) {
    return create_type<MatrixRowValue>(module, "Calvora.MatrixRow", kMatrixRowDoc,
                                       {{Py_tp_new, slot<matrix_row_new>()}, {Py_tp_methods, matrix_row_methods}});
}

// MatrixProcedureValue holds no Python references either, so this type is also built without
// garbage-collection support.
PyTypeObject* create_matrix_procedure_type(PyObject* module) {
    return create_type<MatrixProcedureValue>(module, 
        "Calvora.MatrixProcedure", kMatrixProcedureDoc,
        {{Py_tp_new, slot<matrix_procedure_new>()}, {Py_tp_methods, matrix_procedure_methods}});
}

namespace {

// Float registers a plain Matrix. Decimal and Directed both register a DecimalMatrix and differ
// only in how the evaluation settings are read, starting at argument 2.
enum class Arithmetic { Float, Decimal, Directed };

// The body of the matrix builders; the decimal ones add the digits and method or direction.
PyObject* add_matrix(const Signature& sig, Arithmetic arithmetic, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    // The program is held exclusively because a procedure is added to it. The matrix builder is
    // held separately further down, and only shared, since it is only read.
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    MatrixProcedureValue* matrix = nullptr;
    DecimalEvaluation evaluation;
    // Conversions run in order and stop at the first failure. For Float the signature has just two
    // parameters, so argument 2 is never read and `evaluation` stays default-constructed and
    // unused.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_matrix_procedure, matrix) ||
        (arithmetic == Arithmetic::Decimal && !to_decimal_evaluation(a, 2, evaluation)) ||
        (arithmetic == Arithmetic::Directed && !to_directed_evaluation(a, 2, evaluation)))
        return nullptr;
    Hold matrix_hold;
    // The shared hold on the builder lasts until return, which covers the copy of its rows made
    // below.
    if (!matrix_hold.acquire(matrix->hold, Mode::Shared)) return nullptr;
    // Copies the rows: later add_row calls on the builder leave the program unchanged.
    if (arithmetic != Arithmetic::Float) return register_procedure(program, index, DecimalMatrix{Matrix(matrix->rows), evaluation});
    // register_procedure raises ValueError for an index already in use. In that case the program
    // keeps its previous procedures and entry point.
    return register_procedure(program, index, Matrix(matrix->rows));
}

}  // namespace

PyObject* program_add_matrix_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.add_matrix_procedure", {"index", "matrix"});
    return add_matrix(sig, Arithmetic::Float, self, args, nargs, kwnames);
}

PyObject* program_add_decimal_matrix_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    // The trailing 2 makes only `index` and `matrix` required. `digits` and `method` may be left
    // out, matching the defaults shown in this method's docstring.
    static const Signature sig("Program.add_decimal_matrix_procedure", {"index", "matrix", "digits", "method"}, 2);
    return add_matrix(sig, Arithmetic::Decimal, self, args, nargs, kwnames);
}

PyObject* program_add_decimal_matrix_procedure_directed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    // This signature gives no required count, and the docstring lists `digits` and `direction`
    // without defaults.
    static const Signature sig("Program.add_decimal_matrix_procedure_directed",
                               {"index", "matrix", "digits", "direction"});
    return add_matrix(sig, Arithmetic::Directed, self, args, nargs, kwnames);
}

}  // namespace calvora::ext
