// Formulas at the boundary: parsing with the parser's errors raised as ValueError carrying their
// place (boundary.hpp), Program.add_formula_procedure and add_decimal_formula_procedure, whose
// parse error comes before any registry check, and Program.formula_tokens, the parser's own
// tokens for the package.
#include <string>

#include "core/formulae/grammar.hpp"
#include "ext/program.hpp"
#include "ext/pyref.hpp"
#include "ext/rounding.hpp"

namespace calvora::ext {

// Parses with a fresh FormulaParser. On a ParseError it raises through raise_formula_error with
// the code and the error, and returns nullopt, so callers only have to return nullptr.
std::optional<Formula> parse_formula(std::string_view code) {
    auto parsed = FormulaParser{}.parse(code);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        raise_formula_error(code, *error);
        return std::nullopt;
    }
    // The source text is copied into a std::string, so the Formula does not depend on the lifetime
    // of the view it was parsed from.
    return Formula(std::string(code), std::get<AST>(std::move(parsed)));
}

namespace {

// Float builds a FormulaProcedure. Decimal and Directed both build a DecimalFormulaProcedure and
// differ only in how argument 3 is read into the DecimalEvaluation.
enum class Arithmetic { Float, Decimal, Directed };

// The formula builders: index, code and sub-procedures, then for the decimal ones the digits and
// method or direction; the parse error comes before any registry check.
PyObject* add_formula(const Signature& sig, Arithmetic arithmetic, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    Arguments a(sig);
    // Declared before enter, so whatever hold it takes lasts through register_procedure and is let
    // go only when add_formula returns.
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Exclusive)) return nullptr;
    ProcedureIndex index = 0;
    std::string_view code;
    std::vector<ProcedureIndex> procedures;
    DecimalEvaluation evaluation;
    // Conversions run in argument order and stop at the first failure. For Float the conditions on
    // arithmetic short-circuit, so argument 3, which its signature lacks, is never read.
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_string_view, code) ||
        !convert(a, 2, to_index_list, procedures) ||
        (arithmetic == Arithmetic::Decimal && !to_decimal_evaluation(a, 3, evaluation)) ||
        (arithmetic == Arithmetic::Directed && !to_directed_evaluation(a, 3, evaluation)))
        return nullptr;
    // Parsing comes after every conversion but before register_procedure, so bad code raises its
    // parse error even when the index would also be refused.
    std::optional<Formula> formula = parse_formula(code);
    if (!formula) return nullptr;
    if (arithmetic != Arithmetic::Float)
        return register_procedure(program, index,
                                  DecimalFormulaProcedure{*std::move(formula), std::move(procedures), evaluation});
    return register_procedure(program, index, FormulaProcedure{*std::move(formula), std::move(procedures)});
}

}  // namespace

PyObject* program_add_formula_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const Signature sig("Program.add_formula_procedure", {"index", "code", "procedures"});
    return add_formula(sig, Arithmetic::Float, self, args, nargs, kwnames);
}

PyObject* program_add_decimal_formula_procedure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
    static const Signature sig("Program.add_decimal_formula_procedure",
                               {"index", "code", "procedures", "digits", "method"}, 3);
    return add_formula(sig, Arithmetic::Decimal, self, args, nargs, kwnames);
}

PyObject* program_add_decimal_formula_procedure_directed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                         PyObject* kwnames) {
    static const Signature sig("Program.add_decimal_formula_procedure_directed",
                               {"index", "code", "procedures", "digits", "direction"});
    return add_formula(sig, Arithmetic::Directed, self, args, nargs, kwnames);
}

PyObject* program_formula_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.formula_tokens", {"code"});
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view code;
    if (!convert(a, 0, to_string_view, code)) return nullptr;
    // The whole code is parsed first only to raise the parser's error, so invalid text never
    // yields a token list. The Formula itself is discarded.
    if (!parse_formula(code)) return nullptr;
    PyRef tokens = PyRef::steal(PyList_New(0));
    if (!tokens) return nullptr;
    // Offsets in characters, counted as the tokens go by: the text is valid UTF-8.
    Py_ssize_t characters = 0;
    // Byte offset reached so far. Token offsets only grow, so each byte is scanned once over the
    // whole loop.
    std::size_t counted = 0;
    const auto advance_to = [&](std::size_t byte) {
        // Each byte counts as one character unless it is a UTF-8 continuation byte, 10xxxxxx. For
        // example, with "é+1" (bytes C3 A9 2B 31), the token "+" at byte 2 gets character offset
        // 1.
        for (; counted < byte; ++counted) characters += (static_cast<unsigned char>(code[counted]) & 0xC0) != 0x80;
        return characters;
    };
    Tokenizer tokenizer(code);
    Token token{};
    // Stops at the first step that is not a Token.
    while (tokenizer.next(token) == Tokenizer::Step::Token) {
        const std::string_view kind = kind_name(token.kind);
        const Py_ssize_t start = advance_to(token.start);
        const Py_ssize_t end = advance_to(token.end);
        // Builds a tuple of kind, text, start and end. The s# codes take explicit lengths, so the
        // views need not end in NUL.
        PyRef item = PyRef::steal(Py_BuildValue("(s#s#nn)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                                                token.text.data(), static_cast<Py_ssize_t>(token.text.size()),
                                                start, end));
        // On failure, PyRef drops the item and the partly filled list, with Python's error left
        // set.
        if (!item || PyList_Append(tokens.get(), item.get()) < 0) return nullptr;
    }
    // Hands the list's only reference to the caller.
    return tokens.release();
}

}  // namespace calvora::ext
