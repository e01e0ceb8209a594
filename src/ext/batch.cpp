// Program.execute_many: demands are copied out of Python objects, then executed on the engine's
// pool with the interpreter lock released, in slices between which Ctrl-C is honoured.

#include <memory>

#include "core/run/batch.hpp"
#include "ext/demand.hpp"
#include "ext/long_call.hpp"
#include "ext/object.hpp"
#include "ext/program.hpp"
#include "ext/types.hpp"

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
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(snapshot.get()));
    // Written slice by slice; the pool reads a slice only once all of it is written. Not
    // zero-filled: their pages come as the slices go.
    std::unique_ptr<const UnitaryDemand*[]> demands(new const UnitaryDemand*[n]);
    std::size_t converted = 0;
    // A demand of the receiver's own module, the usual case, is known by its exact type at once;
    // any other object takes the full check (a subclass, another module's demand, a wrong type),
    // which would otherwise look the module up through the type for every item.
    PyTypeObject* const own_demand = state_of(self).unitary_demand;
    const auto convert_to = [&](std::size_t end) {
        for (; converted < end; ++converted) {
            PyObject* item = PySequence_Fast_GET_ITEM(snapshot.get(), static_cast<Py_ssize_t>(converted));
            if (Py_TYPE(item) == own_demand) {
                demands[converted] = value_of<DemandValue>(item).get();
            } else if (!to_demand_ref(item, demands[converted])) {
                add_parameter_note(a.name(0));
                return false;
            }
            if (!no_signal_at(converted + 1)) return false;
        }
        return true;
    };
    // An empty program is reported only once every demand has converted, as before any pricing.
    if (program.vm.empty()) {
        if (convert_to(n)) check_executable(program);
        return nullptr;
    }

    std::unique_ptr<BatchResult[]> results(new BatchResult[n]);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    std::size_t built = 0;
    const auto build_to = [&](std::size_t end) {
        for (; built < end; ++built) {
            PyObject* item = map_result(results[built], a[1]);
            if (!item) return false;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(built), item);
            if (!no_signal_at(built + 1)) return false;
        }
        return true;
    };

    // The pool prices one slice without the lock while this thread, holding it, converts the next
    // slice and builds the results of the previous one. Between slices Ctrl-C is honoured.
    const VM& vm = program.vm;
    const ProcedureIndex entry = program.procedure_index;
    SliceClock clock(1);
    PoolTask pricing;
    if (!convert_to(clock.next(n)) || PyErr_CheckSignals() < 0) return nullptr;
    for (std::size_t first = 0; first < n;) {
        const std::size_t count = converted - first;
        clock.start();
        pricing.start([&vm, entry, &demands, &results, first, count] {
            execute_batch_into(vm, entry, {demands.get() + first, count}, {results.get() + first, count});
        });
        const bool ok = convert_to(std::min(n, converted + clock.next(n - converted))) && build_to(first);
        pricing.wait();
        clock.stop(count);
        if (!ok) return nullptr;
        first += count;
        if (first < n && PyErr_CheckSignals() < 0) return nullptr;
    }
    if (!build_to(n)) return nullptr;
    give_back_memory(n);
    return list.release();
}

}  // namespace calvora::ext
