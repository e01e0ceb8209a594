// Program.execute_many and the batch execution it shares with table generation: demands are
// copied out of Python objects, then executed on the engine's pool with the interpreter lock
// released.
#include "ext/program.hpp"

#include "ext/demand.hpp"

namespace calvora::ext {

PyObject* program_execute_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig("Program.execute_many", {"demands", "undefined"});
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Shared)) return nullptr;
    // A tuple snapshot of the caller's sequence holds every demand object for the whole call, so
    // their immutable engine demands stay alive while the lock is released, whatever another
    // thread does to the caller's list meanwhile.
    PyRef snapshot;
    std::vector<const UnitaryDemand*> demands;
    if (!convert(a, 0,
                 [&](PyObject* o, auto& out) {
                     if (!check_sequence(o) || !(snapshot = PyRef::steal(PySequence_Tuple(o)))) return false;
                     const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.get());
                     out.resize(static_cast<std::size_t>(n));
                     for (Py_ssize_t i = 0; i < n; ++i)
                         if (!to_demand_ref(PyTuple_GET_ITEM(snapshot.get(), i), out[static_cast<std::size_t>(i)]))
                             return false;
                     return true;
                 },
                 demands))
        return nullptr;
    if (!check_executable(program)) return nullptr;
    const std::vector<BatchResult> results = execute_values(program, demands);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyObject* item = map_result(results[i], a[1]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}


std::vector<BatchResult> execute_values(const ProgramValue& program,
                                          std::span<const UnitaryDemand* const> demands) {
    if (demands.empty()) return {};
    ReleasedGil unlocked;
    return execute_batch(program.vm, program.procedure_index, demands);
}

}  // namespace calvora::ext
