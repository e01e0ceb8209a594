// generate_table prices its table in batches and converts each batch while the pool prices the
// next one: the calling thread, which holds the interpreter lock, builds the Python items of
// batch k as the workers price batch k + 1 without it. Peak memory is the result list plus two
// batches of column buffers, however large the table.
#include "ext/table_rows.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "ext/boundary.hpp"
#include "ext/hold.hpp"
#include "ext/long_call.hpp"
#include "ext/program.hpp"

namespace calvora::ext {

namespace {

constexpr std::size_t kBatchRows = std::size_t{1} << 16;
// Slices of a range hold whole words of the price bitmap, so no two write the same one.
constexpr std::uint64_t kRowGranule = 64;

// A batch's columns as the conversion reads them: one pointer per attribute's indices and the
// price bitmap, looked up once rather than through their shared buffers for every row.
class RowReader {
public:
    RowReader(const PricedRows& rows, std::size_t width)
        : small_(small_ints()), prices_(rows.prices->as<double>()), priced_(rows.priced->as<std::uint8_t>()) {
        columns_.reserve(width);
        for (std::size_t a = 0; a < width; ++a) columns_.push_back(rows.indices[a]->as<std::uint32_t>());
    }

    // Row r's domain indices as a fresh list of ints. Indices below 256, nearly all of them, are
    // the interpreter's own cached ints: taken from a table here without a call per index.
    PyObject* combination(std::size_t r) const {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(columns_.size()));
        if (!list) return nullptr;
        PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
        for (std::size_t a = 0; a < columns_.size(); ++a) {
            const std::uint32_t i = columns_[a][r];
            PyObject* index = i < kSmall ? Py_NewRef(small_[i]) : PyLong_FromUnsignedLong(i);
            if (!index) {
                Py_DECREF(list);
                return nullptr;
            }
            items[a] = index;
        }
        return list;
    }

    PyObject* price(std::size_t r) const {
        return (priced_[r / 8] >> (r % 8)) & 1u ? PyFloat_FromDouble(prices_[r]) : Py_NewRef(Py_None);
    }

private:
    static constexpr std::uint32_t kSmall = 256;
    // Filled on first use, with the lock held; the cached ints live as long as the interpreter.
    static PyObject* const* small_ints() {
        static PyObject* const* table = [] {
            static PyObject* ints[kSmall];
            for (std::uint32_t i = 0; i < kSmall; ++i) ints[i] = PyLong_FromUnsignedLong(i);
            return ints;
        }();
        return table;
    }

    std::vector<const std::uint32_t*> columns_;
    PyObject* const* small_;
    const double* prices_;
    const std::uint8_t* priced_;
};

bool raise_failure(const RowFailure& failure) {
    PyErr_SetString(PyExc_ValueError, failure.error.message.c_str());
    return false;
}

}  // namespace

bool price_rows_interruptibly(const VM& vm, ProcedureIndex entry, const TablePlan& plan, std::uint64_t first,
                              std::size_t count, bool titles, std::variant<PricedRows, RowFailure>& out,
                              SliceClock* pace) {
    const std::optional<std::uint64_t> size = plan.size();
    if (size && (first > *size || count > *size - first)) throw std::out_of_range("rows beyond the table");
    // Every slice writes its own part of the same buffers: nothing is joined afterwards.
    PricedRows rows = allocate_rows(plan, first, count, titles);
    std::optional<RowFailure> failure;
    SliceClock own(kRowGranule);
    SliceClock& clock = pace ? *pace : own;
    const bool done = run_in_slices(count, clock, [&](std::uint64_t at, std::uint64_t part) {
        // The first failure in table order: later slices need not run.
        failure = price_rows_into(vm, entry, plan, rows, static_cast<std::size_t>(at), static_cast<std::size_t>(part));
        return !failure;
    });
    if (!done) return false;
    if (failure)
        out = std::move(*failure);
    else
        out = std::move(rows);
    return true;
}

bool price_rows(PyObject* program_object, const TablePlan& plan, std::uint64_t first, std::size_t count,
                PricedRows& out, bool& consumed) {
    ProgramValue& program = program_of(program_object);
    consumed = false;
    Hold shared;
    if (!shared.acquire(program.hold, Hold::Mode::Shared) || !check_executable(program)) return false;
    std::variant<PricedRows, RowFailure> priced;
    if (!price_rows_interruptibly(program.vm, program.procedure_index, plan, first, count, false, priced))
        return false;  // interrupted: nothing drawn, the same rows come next time
    consumed = true;
    if (auto* failure = std::get_if<RowFailure>(&priced)) return raise_failure(*failure);
    out = std::get<PricedRows>(std::move(priced));
    return true;
}

bool store_table_items(const PricedRows& rows, std::size_t width, PyObject* list, std::size_t at) {
    const RowReader reader(rows, width);
    for (std::size_t r = 0; r < rows.count; ++r) {
        PyObject* item = PyTuple_New(2);
        if (!item) return false;
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(at + r), item);  // owned by the list from here
        PyObject* indices = reader.combination(r);
        if (!indices) return false;
        PyTuple_SET_ITEM(item, 0, indices);
        PyObject* value = reader.price(r);
        if (!value) return false;
        PyTuple_SET_ITEM(item, 1, value);
        if (!no_signal_at(r + 1)) return false;
    }
    return true;
}

PyObject* chunk_of(const PricedRows& rows, std::size_t width) {
    PausedCollector paused;
    PyRef combinations = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.count)));
    PyRef prices = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.count)));
    if (!combinations || !prices) return nullptr;
    const RowReader reader(rows, width);
    std::size_t r = 0;
    const auto fill = [&] {
        for (; r < rows.count; ++r) {
            PyObject* indices = reader.combination(r);
            if (!indices) return false;
            PyList_SET_ITEM(combinations.get(), static_cast<Py_ssize_t>(r), indices);
            PyObject* value = reader.price(r);
            if (!value) return false;
            PyList_SET_ITEM(prices.get(), static_cast<Py_ssize_t>(r), value);
            if (!no_signal_at(r + 1)) return false;
        }
        return true;
    };
    if (!fill()) {
        abandon(std::move(combinations), r, paused);
        return nullptr;
    }
    PyObject* chunk = PyTuple_New(2);
    if (!chunk) return nullptr;
    PyTuple_SET_ITEM(chunk, 0, combinations.release());
    PyTuple_SET_ITEM(chunk, 1, prices.release());
    return chunk;
}

PyObject* table_items(PyObject* program_object, const TablePlan& plan) {
    const std::optional<std::uint64_t> size = plan.size();
    if (size == 0u) return PyList_New(0);  // nothing to price: the program is not consulted
    if (!size || *size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / sizeof(PyObject*))) return PyErr_NoMemory();
    ProgramValue& program = program_of(program_object);
    Hold shared;
    if (!shared.acquire(program.hold, Hold::Mode::Shared) || !check_executable(program)) return nullptr;
    PyRef items = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(*size)));
    if (!items) return nullptr;

    const VM& vm = program.vm;
    const ProcedureIndex entry = program.procedure_index;
    const std::size_t width = plan.width();
    // Batches last about one slice of pricing (so a slow program still reaches a signal check
    // soon), and hold at most kBatchRows rows (so a fast one keeps its memory bounded).
    SliceClock clock(kRowGranule, kBatchRows);
    // One batch in flight on the pool while the previous one is converted here.
    PoolTask pricing;
    std::variant<PricedRows, RowFailure> next;
    const auto launch = [&](std::uint64_t first) {
        const std::uint64_t count = clock.next(*size - first);
        pricing.start([&, first, count] {
            clock.start();
            next = price_table_rows(vm, entry, plan, first, static_cast<std::size_t>(count), false);
            clock.stop(count);
        });
    };
    const auto collect = [&]() -> std::variant<PricedRows, RowFailure> {
        pricing.wait();
        return std::move(next);
    };

    PausedCollector paused;
    // Rows before `first` are in the list; on an error it is abandoned with them.
    std::uint64_t first = 0;
    const auto fill = [&] {
        launch(0);
        while (first < *size) {
            std::variant<PricedRows, RowFailure> done = collect();
            if (auto* failure = std::get_if<RowFailure>(&done)) return raise_failure(*failure);
            const PricedRows& rows = std::get<PricedRows>(done);
            const std::uint64_t after = first + rows.count;
            // Between batches, with the lock held: Ctrl-C stops a long table here.
            if (PyErr_CheckSignals() < 0) return false;
            if (after < *size) launch(after);
            if (!store_table_items(rows, width, items.get(), static_cast<std::size_t>(first))) return false;
            first = after;
        }
        return true;
    };
    if (!fill()) {
        abandon(std::move(items), static_cast<std::size_t>(first), paused);
        return nullptr;
    }
    give_back_memory(*size);
    return items.release();
}

}  // namespace calvora::ext
