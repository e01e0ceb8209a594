// Program's branching builders: five on the demand and one on a sub-procedure's value. They differ
// mostly in the shape of a branch tuple and the predicate it makes; one template binds, converts
// the branch list, appends the otherwise branch and registers a plain or a backtracking branching.
#include <cstddef>
#include <optional>
#include <string>

#include "core/program/predicates.hpp"
#include "ext/program.hpp"
#include "ext/values.hpp"

namespace calvora::ext {

namespace {

// The items of one branch tuple, after its length was checked. Each converter reads items
// [0, N - 1) into a predicate; the last item is the procedure index.
template <std::size_t N, class MakePredicate>
struct BranchShape {
    // The whole tuple length that check_branch_tuple demands, the trailing procedure index
    // included: shape<3> means two predicate items plus the index, and shape<4> means three plus
    // the index.
    static constexpr std::size_t length = N;
    // Called with the tuple's item array. It must emplace the predicate whenever it returns true,
    // because to_branch_list dereferences the optional without testing it.
    MakePredicate make;
};

// PyTuple_Check also admits tuple subclasses but rejects lists. A 2-tuple where 3 items are
// expected raises ValueError "expected tuple of length 3, but got tuple of length 2", and a list
// raises TypeError.
bool check_branch_tuple(PyObject* item, std::size_t length) {
    if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple");
        return false;
    }
    const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(item));
    if (size != length) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zu", length, size);
        return false;
    }
    return true;
}

// Branches collect in a local list, and `out` is assigned only after every tuple has converted. A
// failure at any branch therefore leaves `out` untouched, and the exception carries no note from
// this level: convert adds the "branches" note around the whole call.
template <class Shape>
bool to_branch_list(PyObject* o, const Shape& shape, BranchList& out) {
    BranchList branches;
    if (!for_each_item(o, [&](PyObject* item) {
            if (!check_branch_tuple(item, Shape::length)) return false;
            // Borrowed: for_each_item's snapshot keeps the tuple, and so its items, alive.
            PyObject* const* items = PySequence_Fast_ITEMS(item);
            std::optional<Predicate> predicate;
            ProcedureIndex procedure = 0;
            // The predicate items convert first, then the last item becomes the procedure index.
            // For example, (None, 2.5, 7) under the quantity shape gives Quantity{empty, 2.5} and
            // procedure 7.
            if (!shape.make(items, predicate) || !to_u64(items[Shape::length - 1], procedure)) return false;
            branches.push_back(Branch{*std::move(predicate), procedure});
            return true;
        }))
        return false;
    out = std::move(branches);
    return true;
}

// Shared by the five demand-predicate builders, which differ only in their signature's qualname
// and in `shape`. The add_branching_procedure_with_value_pred builder repeats these steps by hand
// because its parameters and procedure type differ.
template <class Shape>
PyObject* add_branching_procedure(const Signature& sig, const Shape& shape, PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    // Binds the arguments and acquires program.hold in Exclusive mode through the local `hold`.
    // Registering changes the program, whereas explain enters in Shared mode.
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    BranchList branches;
    std::optional<ProcedureIndex> otherwise;
    bool backtrack = false;
    // Conversions run in parameter order and stop at the first failure. Each failure gets a note
    // naming its parameter, so a bad branch tuple reports "while processing 'branches'".
    if (!convert(a, 0, to_u64, index) ||
        !convert(a, 1, [&](PyObject* o, BranchList& out) { return to_branch_list(o, shape, out); }, branches) ||
        !convert(a, 2, [](PyObject* o, auto& out) { return to_optional<ProcedureIndex>(o, to_u64, out); }, otherwise) ||
        !convert(a, 3, to_bool_strict, backtrack))
        return nullptr;
    // When given, the otherwise branch goes after every explicit branch. A None
    // otherwise_procedure adds no fallback branch at all.
    if (otherwise) branches.push_back(Branch{Predicate::Otherwise{}, *otherwise});
    // The same branch list feeds both procedure kinds; only `backtrack` chooses between
    // MatchBacktrackingBranch and MatchBranch.
    if (backtrack) return register_procedure(program, index, MatchBacktrackingBranch{std::move(branches)});
    return register_procedure(program, index, MatchBranch{std::move(branches)});
}

// One parameter list serves all five demand-predicate builders; only the qualname that appears in
// errors changes.
Signature branching_signature(const char* qualname) {
    return Signature(qualname, {"index", "branches", "otherwise_procedure", "backtrack"}, 4, 4);
}

// Instantiated for Predicate::Validity and Predicate::StartDate, which both take a lower and an
// upper optional date bound from items 0 and 1.
template <class DatePredicate>
bool make_date_predicate(PyObject* const* items, std::optional<Predicate>& out) {
    std::optional<BareDateTime> lower, upper;
    if (!to_optional_datetime(items[0], lower) || !to_optional_datetime(items[1], upper)) return false;
    out.emplace(DatePredicate{lower, upper});
    return true;
}

// None leaves a bound empty. Any other object goes through PyFloat_AsDouble, so ints and objects
// with __float__ are accepted too.
bool make_quantity_predicate(PyObject* const* items, std::optional<Predicate>& out) {
    std::optional<double> lower, upper;
    if (!to_optional<double>(items[0], to_double, lower) || !to_optional<double>(items[1], to_double, upper))
        return false;
    out.emplace(Predicate::Quantity{lower, upper});
    return true;
}

// Neither item is optional here: the attribute name must be a str and the expected value must
// convert to a TypedValue.
bool make_match_attr_predicate(PyObject* const* items, std::optional<Predicate>& out) {
    std::string name;
    TypedValue expected;
    if (!to_string(items[0], name) || !to_typed_value(items[1], expected)) return false;
    out.emplace(Predicate::MatchesAttributes{std::move(name), std::move(expected)});
    return true;
}

// The only four-item shape: name, lower bound, upper bound, procedure. Either bound may be None
// through to_optional_typed_value.
bool make_attr_in_range_predicate(PyObject* const* items, std::optional<Predicate>& out) {
    std::string name;
    std::optional<TypedValue> lower, upper;
    if (!to_string(items[0], name) || !to_optional_typed_value(items[1], lower) ||
        !to_optional_typed_value(items[2], upper))
        return false;
    out.emplace(Predicate::AttributeInRange{std::move(name), std::move(lower), std::move(upper)});
    return true;
}

// Converts exactly like the quantity predicate but builds Predicate::Value. Only
// add_branching_procedure_with_value_pred uses it.
bool make_value_predicate(PyObject* const* items, std::optional<Predicate>& out) {
    std::optional<double> lower, upper;
    if (!to_optional<double>(items[0], to_double, lower) || !to_optional<double>(items[1], to_double, upper))
        return false;
    out.emplace(Predicate::Value{lower, upper});
    return true;
}

// Deduces the function-pointer type, so a caller names only N, as in
// shape<3>(make_quantity_predicate).
template <std::size_t N>
auto shape(bool (*make)(PyObject* const*, std::optional<Predicate>&)) {
    return BranchShape<N, decltype(make)>{make};
}

}  // namespace

PyObject* program_add_branching_procedure_with_validity_pred(PyObject* self, PyObject* const* args,
                                                             Py_ssize_t nargs, PyObject* kwnames) {
    // A function-local static, built on the first call and reused afterwards.
    static const Signature sig = branching_signature("Program.add_branching_procedure_with_validity_pred");
    return add_branching_procedure(sig, shape<3>(make_date_predicate<Predicate::Validity>), self, args, nargs,
                                   kwnames);
}

PyObject* program_add_branching_procedure_with_execution_pred(PyObject* self, PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig = branching_signature("Program.add_branching_procedure_with_execution_pred");
    return add_branching_procedure(sig, shape<3>(make_date_predicate<Predicate::StartDate>), self, args, nargs,
                                   kwnames);
}

PyObject* program_add_branching_procedure_with_quantity_pred(PyObject* self, PyObject* const* args,
                                                             Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig = branching_signature("Program.add_branching_procedure_with_quantity_pred");
    return add_branching_procedure(sig, shape<3>(make_quantity_predicate), self, args, nargs, kwnames);
}

PyObject* program_add_branching_procedure_with_match_attr_pred(PyObject* self, PyObject* const* args,
                                                               Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig = branching_signature("Program.add_branching_procedure_with_match_attr_pred");
    return add_branching_procedure(sig, shape<3>(make_match_attr_predicate), self, args, nargs, kwnames);
}

PyObject* program_add_branching_procedure_with_attr_in_range_pred(PyObject* self, PyObject* const* args,
                                                                  Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig = branching_signature("Program.add_branching_procedure_with_attr_in_range_pred");
    return add_branching_procedure(sig, shape<4>(make_attr_in_range_predicate), self, args, nargs, kwnames);
}

PyObject* program_add_branching_procedure_with_value_pred(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                          PyObject* kwnames) {
    // Five parameters with names of its own ("proc", "otherwise", "backtracking"), so it cannot
    // use branching_signature or the shared template.
    static const Signature sig("Program.add_branching_procedure_with_value_pred",
                               {"index", "proc", "branches", "otherwise", "backtracking"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    // `source` is the procedure index given as "proc"; it becomes MatchValueBranch's first field.
    ProcedureIndex index = 0, source = 0;
    BranchList branches;
    std::optional<ProcedureIndex> otherwise;
    bool backtracking = false;
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_u64, source) ||
        !convert(a, 2, [](PyObject* o, BranchList& out) { return to_branch_list(o, shape<3>(make_value_predicate), out); },
                 branches) ||
        !convert(a, 3, [](PyObject* o, auto& out) { return to_optional<ProcedureIndex>(o, to_u64, out); }, otherwise) ||
        !convert(a, 4, to_bool_strict, backtracking))
        return nullptr;
    if (otherwise) branches.push_back(Branch{Predicate::Otherwise{}, *otherwise});
    // Here backtracking is a field of the procedure rather than a choice between two procedure
    // types.
    return register_procedure(program, index, MatchValueBranch{source, std::move(branches), backtracking});
}

}  // namespace calvora::ext
