// Program.explain: one demand executed with a trace, each recorded step turned into the tuple
// the method documents. Execution is the engine's own (VM::execute with a Trace); this file only
// binds, converts and builds the result.
#include "ext/program.hpp"

#include <iterator>

#include "ext/demand.hpp"

namespace calvora::ext {

namespace {

// Returns a new reference either way: an int for a present value, None for an empty one.
PyObject* optional_u32(const std::optional<std::uint32_t>& n) {
    return n ? PyLong_FromUnsignedLong(*n) : Py_NewRef(Py_None);
}

// Every enumerator has a case. The return after the switch maps any value outside them to "error".
const char* outcome_name(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::Value: return "value";
        case StepOutcome::Undefined: return "undefined";
        case StepOutcome::Backtrack: return "backtrack";
        case StepOutcome::Error: return "error";
    }
    return "error";
}

// One step as the 8-tuple Program.explain documents.
PyObject* step_tuple(const TraceStep& step) {
    // The detail slot holds the float for a Value step and the title for an Undefined step that
    // has one. An Undefined step without a title, a Backtrack step and an Error step all get None.
    PyObject* detail = nullptr;
    if (step.outcome == StepOutcome::Value)
        detail = PyFloat_FromDouble(step.value);
    else if (step.outcome == StepOutcome::Undefined && step.title)
        detail = PyUnicode_FromStringAndSize(step.title->data(), static_cast<Py_ssize_t>(step.title->size()));
    else
        detail = Py_NewRef(Py_None);
    // All eight objects are created before any check, in the documented order: depth, procedure,
    // kind, outcome, detail, branch, row, backtracks. A failed one is just a null PyRef.
    PyRef items[] = {
        PyRef::steal(PyLong_FromUnsignedLong(step.depth)),
        PyRef::steal(PyLong_FromUnsignedLongLong(step.procedure)),
        PyRef::steal(PyUnicode_FromStringAndSize(step.kind.data(), static_cast<Py_ssize_t>(step.kind.size()))),
        PyRef::steal(PyUnicode_FromString(outcome_name(step.outcome))),
        PyRef::steal(detail),
        PyRef::steal(optional_u32(step.branch)),
        PyRef::steal(optional_u32(step.row)),
        PyRef::steal(PyLong_FromUnsignedLong(step.backtracks)),
    };
    PyRef tuple = PyRef::steal(PyTuple_New(std::size(items)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < std::size(items); ++i) {
        // On a null item the error is already set. Items already stored belong to the tuple, which
        // its PyRef frees, and the rest are freed by their own PyRefs.
        if (!items[i]) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return tuple.release();
}

}  // namespace

PyObject* program_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.explain", {"demand", "undefined"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    // Shared mode, because explain only reads the program.
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Shared)) return nullptr;
    const UnitaryDemand* demand = nullptr;  // lives as long as the bound argument
    // The demand is borrowed from the argument, so no shared count changes for the length of the
    // call.
    if (!convert(a, 0, to_demand_ref, demand)) return nullptr;
    if (!check_executable(program)) return nullptr;
    Trace trace;
    // The engine runs the demand against the program's entry procedure, recording every step in
    // `trace`. map_result then turns the result into the price, using the unconverted `undefined`
    // argument.
    const ProcessResult result = program.vm.execute(*demand, program.procedure_index, trace);
    PyRef price = PyRef::steal(map_result(result, a[1]));
    // The list is preallocated and filled slot by slot. If a step fails, the partly filled list is
    // released with its PyRef.
    PyRef steps = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(trace.steps().size())));
    if (!price || !steps) return nullptr;
    for (std::size_t i = 0; i < trace.steps().size(); ++i) {
        PyObject* step = step_tuple(trace.steps()[i]);
        if (!step) return nullptr;
        PyList_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(i), step);
    }
    // "O" takes new references to price and steps, so the PyRefs still release their own. "K"
    // passes the count of omitted steps as an unsigned long long.
    return Py_BuildValue("(OOK)", price.get(), steps.get(), static_cast<unsigned long long>(trace.omitted()));
}

}  // namespace calvora::ext
