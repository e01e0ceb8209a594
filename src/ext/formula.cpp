// Program.add_formula_procedure: the formula is parsed before any registry check, and a parse
// error is raised as ValueError with the parser's message (the decimal formula builder shares it).
#include "ext/program.hpp"

namespace calvora::ext {

PyObject* program_add_formula_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const Signature sig("Program.add_formula_procedure", {"index", "code", "procedures"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    std::string_view code;
    std::vector<ProcedureIndex> procedures;
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_string_view, code) ||
        !convert(a, 2, to_index_list, procedures))
        return nullptr;
    // The parse error comes before any registry check.
    std::optional<Formula> formula = parse_formula_or_raise(code);
    if (!formula) return nullptr;
    return register_procedure(program, index, FormulaProcedure{*std::move(formula), std::move(procedures)});
}

std::optional<Formula> parse_formula_or_raise(std::string_view code) {
    auto parsed = Formula::from_code(code);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        if (PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(error->data(), std::ssize(*error))))
            PyErr_SetObject(PyExc_ValueError, message.get());
        return std::nullopt;
    }
    return std::get<Formula>(std::move(parsed));
}

}  // namespace calvora::ext
