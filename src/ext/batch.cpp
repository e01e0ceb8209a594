// Program.execute_many: demands are copied out of Python objects, then executed on the engine's
// pool with the interpreter lock released, in slices between which Ctrl-C is honoured.
#include "ext/demand.hpp"
#include "ext/long_call.hpp"
#include "ext/program.hpp"

namespace calvora::ext {

namespace {

// A list or tuple of the caller's items that this call alone owns. A tuple cannot change and serves
// as it is. A list is copied a slice at a time, with other threads and the signal handlers let in
// between slices: one copy of tens of millions of items would hold the lock for a noticeable
// while. Another thread changing the list meanwhile changes which items are read, never whether
// they are read safely. Any other sequence is read into a tuple.
PyRef snapshot_of(PyObject* sequence) {
    if (PyTuple_Check(sequence)) return PyRef::borrow(sequence);
    if (!PyList_Check(sequence)) return PyRef::steal(PySequence_Tuple(sequence));
    constexpr Py_ssize_t kSlice = Py_ssize_t{1} << 16;
    PyRef copy = PyRef::steal(PyList_New(0));
    if (!copy) return copy;
    for (Py_ssize_t first = 0; first < PyList_GET_SIZE(sequence); first += kSlice) {
        PyRef part = PyRef::steal(PyList_GetSlice(sequence, first, first + kSlice));
        if (!part || PyList_SetSlice(copy.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get()) < 0 ||
            !no_signal_at(static_cast<std::size_t>(first + kSlice)))
            return PyRef();
    }
    return copy;
}

}  // namespace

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
    if (!convert(a, 0, [](PyObject* o, PyRef& out) { return check_sequence(o) && (out = snapshot_of(o)); },
                 snapshot))
        return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(snapshot.get());
    std::vector<const UnitaryDemand*> demands;
    demands.reserve(static_cast<std::size_t>(n));  // not zero-filled: its pages come as the loop goes
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!to_demand_ref(PySequence_Fast_GET_ITEM(snapshot.get(), i), demands.emplace_back())) {
            add_parameter_note(a.name(0));
            return nullptr;
        }
        if (!no_signal_at(static_cast<std::size_t>(i) + 1)) return nullptr;
    }
    if (!check_executable(program)) return nullptr;
    std::vector<BatchResult> results;
    if (!execute_values(program, demands, results)) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyObject* item = map_result(results[i], a[1]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        if (!no_signal_at(i + 1)) return nullptr;
    }
    return list.release();
}


bool execute_values(const ProgramValue& program, std::span<const UnitaryDemand* const> demands,
                    std::vector<BatchResult>& out) {
    out.reserve(demands.size());  // its pages are touched slice by slice, without the lock
    SliceClock clock(1);
    const bool done = run_in_slices(demands.size(), clock, [&](std::uint64_t first, std::uint64_t count) {
        const std::vector<BatchResult> part =
            execute_batch(program.vm, program.procedure_index, demands.subspan(first, count));
        out.insert(out.end(), part.begin(), part.end());
        return true;
    });
    if (!done) {
        out.clear();
        return false;
    }
    give_back_memory(demands.size());
    return true;
}

}  // namespace calvora::ext
