// TableStream: rows `start` to `stop` of one product's table, exported through the Arrow C stream
// interface. Each __arrow_c_stream__ call exports an independent stream over the same rows; the
// stream's private data holds a reference to the TableStream (and so to its TableSpec, Program and
// seed). Arrow may call the callbacks on any thread, with or without the interpreter lock: every
// callback that touches a Python object (the holds, the reference dropped on release) takes the
// lock first; batches themselves hold only C++ memory and are released without it.
#include "ext/table_stream.hpp"

#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/tables/arrow_table.hpp"
#include "core/tables/table_batch.hpp"
#include "core/tables/table_cursor.hpp"
#include "ext/boundary.hpp"
#include "ext/convert.hpp"
#include "ext/demand.hpp"
#include "ext/long_call.hpp"
#include "ext/object.hpp"
#include "ext/program.hpp"
#include "ext/stream_capsule.hpp"
#include "ext/table_rows.hpp"
#include "ext/tables.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

namespace {

using Mode = Hold::Mode;

constexpr std::uint64_t kDefaultChunkSize = 65536;

struct TableStreamValue {
    PyRef spec;     // the TableSpec
    PyRef program;  // the product's Program
    PyRef seed;     // the seed UnitaryDemand
    std::shared_ptr<const TablePlan> plan;
    std::shared_ptr<const ArrowTableLayout> layout;
    std::uint64_t start = 0, stop = 0, chunk_size = kDefaultChunkSize;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(spec.get());
        Py_VISIT(program.get());
        Py_VISIT(seed.get());
        return 0;
    }
    void clear() noexcept {
        spec.reset();
        program.reset();
        seed.reset();
    }
};

TableStreamValue& stream_of(PyObject* self) { return value_of<TableStreamValue>(self); }

bool interpreter_alive() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

// ---- The exported stream --------------------------------------------------------------------

// Moves the pending Python error into `message` and returns the errno Arrow's importers map back
// to the closest exception: EINVAL for ValueError, ENOMEM for MemoryError, EIO otherwise.
int take_python_error(std::string& message) {
    PyObject* raised = PyErr_GetRaisedException();
    int code = EIO;
    if (PyErr_GivenExceptionMatches(raised, PyExc_ValueError)) code = EINVAL;
    if (PyErr_GivenExceptionMatches(raised, PyExc_MemoryError)) code = ENOMEM;
    message = "unknown error";
    if (PyRef text = PyRef::steal(PyObject_Str(raised))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, size);
    }
    PyErr_Clear();
    Py_XDECREF(raised);
    return code;
}

// A signal handler raised while a batch was priced (only ever on the main thread). The consumer
// gets an error for the batch, whose rows stay unread; the exception itself cannot cross the Arrow
// interface, so a KeyboardInterrupt is re-armed for the interpreter to raise at its next check,
// as soon as control is back in Python code.
int take_interruption(std::string& message) {
    const bool keyboard = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    take_python_error(message);
    message = keyboard ? "KeyboardInterrupt: reading the table was interrupted" : "interrupted: " + message;
    if (keyboard) PyErr_SetInterruptEx(SIGINT);
    return EINTR;
}

// One export's rows. It holds a reference to the TableStream (and so to its TableSpec, Program
// and seed), taken and dropped with the interpreter lock.
class TableRowsSource final : public ArrowBatchSource {
public:
    TableRowsSource(PyObject* owner, const TableStreamValue& value)
        : owner_(PyRef::borrow(owner)), plan_(value.plan), layout_(value.layout), next_(value.start),
          stop_(value.stop), chunk_size_(value.chunk_size) {}
    ~TableRowsSource() override {
        if (interpreter_alive()) {
            EnsuredGil locked;
            owner_ = PyRef();
        } else {
            owner_.release();  // too late to drop a reference: the interpreter is going away
        }
    }

    std::shared_ptr<const ArrowNode> schema() const override { return layout_->schema(); }

    int next(std::shared_ptr<const ArrowNode>& out, std::string& error) override {
        if (next_ >= stop_) return 0;  // the end of the stream
        const std::uint64_t count = std::min(chunk_size_, stop_ - next_);
        std::variant<PricedRows, RowFailure> priced;
        if (const int code = price(count, priced, error)) return code;
        // The batch's rows are consumed whether or not they could be priced, as with
        // TableChunkGenerator: a consumer that goes on gets the rows after them.
        next_ += count;
        if (auto* failure = std::get_if<RowFailure>(&priced)) {
            error = failure->error.message;
            return EINVAL;
        }
        out = layout_->batch(std::get<PricedRows>(std::move(priced)));
        return 0;
    }

private:
    // Prices the next `count` rows: holds taken and program read with the lock, rows priced without it.
    int price(std::uint64_t count, std::variant<PricedRows, RowFailure>& out, std::string& error) {
        if (!interpreter_alive()) {
            error = "the interpreter is shutting down";
            return EIO;
        }
        EnsuredGil locked;
        TableStreamValue& value = stream_of(owner_.get());
        if (!value.program || !value.spec) {  // cleared by the collector: nothing more to give
            error = "the stream's table specification is gone";
            return EIO;
        }
        ProgramValue& program = program_of(value.program.get());
        Hold spec_hold, program_hold;
        if (!spec_hold.acquire(table_spec_hold(value.spec.get()), Mode::Shared) ||
            !program_hold.acquire(program.hold, Mode::Shared) || !check_executable(program))
            return take_python_error(error);
        if (!price_rows_interruptibly(program.vm, program.procedure_index, *plan_, next_, count, layout_->reasons(),
                                      out, &pace_))
            return take_interruption(error);
        return 0;
    }

    PyRef owner_;  // the TableStream
    std::shared_ptr<const TablePlan> plan_;
    std::shared_ptr<const ArrowTableLayout> layout_;
    std::uint64_t next_ = 0, stop_ = 0, chunk_size_ = 0;
    // Slices sized by the pace of the batches before: once known, a batch is priced in one
    // parallel loop unless it would outlast a slice.
    SliceClock pace_{64};
};

// ---- Python methods -------------------------------------------------------------------------

PyObject* table_stream_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"requested_schema"};
    static const Signature sig("TableStream.__arrow_c_stream__", kNames, 0);
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    // A requested schema is only a wish: consumers cast when the stream's own schema differs.
    return stream_capsule(std::make_unique<TableRowsSource>(self, stream_of(self)));
}

PyMethodDef table_stream_methods[] = {
    {"__arrow_c_stream__", method<table_stream_arrow_c_stream>(), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Export the rows as a new Arrow C stream in a PyCapsule named \"arrow_array_stream\".\n\n"
     "Each call starts again at the first row.  `requested_schema` is accepted and\n"
     "ignored: the stream always has its own schema."},
    {nullptr, nullptr, 0, nullptr},
};

const char kTableStreamClassDoc[] =
    "Rows of one product's table as Arrow record batches.\n\n"
    "Made by `TableSpec.table_stream`; read it with any consumer of the Arrow PyCapsule\n"
    "stream protocol (`pyarrow.table`, `pyarrow.RecordBatchReader.from_stream`,\n"
    "`polars.from_arrow`, DuckDB).  Every export starts again at the first row.";

// ---- Argument conversions -------------------------------------------------------------------

// A row number: any int from 0 up (beyond 2^64 - 1 saturates, and is then beyond every table).
bool to_row(PyObject* o, std::uint64_t& out, const char* name) {
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) return false;
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    const int negative = zero ? PyObject_RichCompareBool(index.get(), zero.get(), Py_LT) : -1;
    if (negative < 0) return false;
    if (negative) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative, got %S", name, index.get());
        return false;
    }
    out = PyLong_AsUnsignedLongLong(index.get());
    if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        out = std::numeric_limits<std::uint64_t>::max();
    }
    return true;
}

// The number of rows of a product's table, exactly, as a Python int.
PyObject* table_size_of(const ProductTable& table) {
    const std::vector<AttrSpec> attrs = non_table_attrs(table);
    std::uint64_t size = 1;
    bool overflow = false;
    std::vector<std::uint64_t> counts;
    for (const AttrSpec& attr : attrs) {
        std::uint64_t included = 0;
        for (const DomainSpec& domain : attr.domains) included += domain.included;
        if (included == 0) return PyLong_FromLong(0);
        counts.push_back(included);
        overflow = overflow || __builtin_mul_overflow(size, included, &size);
    }
    if (!overflow) return PyLong_FromUnsignedLongLong(size);
    // Beyond 64 bits: the interpreter's integers multiply without bound.
    PyRef total = PyRef::steal(PyLong_FromLong(1));
    for (std::uint64_t count : counts) {
        if (!total) return nullptr;
        PyRef factor = PyRef::steal(PyLong_FromUnsignedLongLong(count));
        if (!factor) return nullptr;
        total = PyRef::steal(PyNumber_Multiply(total.get(), factor.get()));
    }
    return total.release();
}

}  // namespace

const char kTableSizeDoc[] =
    "table_size($self, product)\n--\n\n"
    "The number of rows of one product's table.\n\n"
    "That is the product of the numbers of included domains of its non-table\n"
    "attributes: 1 when it has none, 0 when one of them has no included domain.";

const char kTableStreamDoc[] =
    "table_stream($self, product, seed, *, start=0, stop=None, chunk_size=65536, reasons=False)\n--\n\n"
    "Rows `start` to `stop` (exclusive; None: the end) of one product's table as Arrow data.\n\n"
    "Returns an object implementing the Arrow PyCapsule stream protocol\n"
    "(`__arrow_c_stream__`): record batches of at most `chunk_size` rows, in the order of\n"
    "`generate_table`.  One column per non-table attribute, named after it (a name already\n"
    "taken, or \"price\" or \"reason\", gets the first free suffix _2, _3, ...): dictionary\n"
    "encoded, its int32 indices the domain indices that `generate_table` reports, its\n"
    "dictionary the attribute's samples (float64, utf8, timestamp[us], duration[us],\n"
    "struct<name: utf8, id: uint64>, null when absent; when kinds mix, a struct with one\n"
    "field per kind, only the sample's own set).  Then\n"
    "`price`: float64, null where the result is undefined; with `reasons`, `reason`: the\n"
    "title of the undefined result, null where priced or untitled.  Each batch is priced\n"
    "in parallel with the interpreter lock released, holding the specification and the\n"
    "program for shared use.";

PyObject* table_spec_table_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"product"};
    static const Signature sig("TableSpec.table_size", kNames);
    Arguments a(sig);
    Hold hold;
    if (!enter(sig, args, nargs, kwnames, a, hold, table_spec_hold(self), Mode::Shared)) return nullptr;
    std::uint64_t index = 0;
    if (!convert(a, 0, to_u64, index)) return nullptr;
    const TableSpecEntry* product = find_table_product(self, index);
    if (!product) return nullptr;
    return table_size_of(product->table);
}

PyObject* table_spec_table_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"product", "seed", "start", "stop", "chunk_size", "reasons"};
    static const Signature sig = [] {
        Signature s("TableSpec.table_stream", kNames, 2);
        s.keyword_only = 4;
        return s;
    }();
    Arguments a(sig);
    Hold hold;
    if (!enter(sig, args, nargs, kwnames, a, hold, table_spec_hold(self), Mode::Shared)) return nullptr;
    std::uint64_t index = 0, start = 0, chunk_size = kDefaultChunkSize;
    std::optional<std::uint64_t> stop;
    bool reasons = false;
    const UnitaryDemand* seed = nullptr;  // lives as long as the bound argument
    auto row = [](const char* name) {
        return [name](PyObject* o, std::uint64_t& out) { return to_row(o, out, name); };
    };
    if (!convert(a, 0, to_u64, index) || !convert(a, 1, to_demand_ref, seed) ||
        (a[2] && !convert(a, 2, row("start"), start)) ||
        (a[3] && a[3] != Py_None && !convert(a, 3, [&](PyObject* o, std::optional<std::uint64_t>& out) {
             std::uint64_t value = 0;
             if (!to_row(o, value, "stop")) return false;
             out = value;
             return true;
         }, stop)) ||
        (a[4] && !convert(a, 4, row("chunk_size"), chunk_size)) || (a[5] && !convert(a, 5, to_bool_strict, reasons)))
        return nullptr;
    if (chunk_size == 0) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be at least 1");
        return nullptr;
    }
    const TableSpecEntry* product = find_table_product(self, index);
    if (!product) return nullptr;

    auto plan = std::make_shared<const TablePlan>(
        TableSeed{seed->date(), seed->quantity(), seed->start_date(), seed->attrs()}, non_table_attrs(product->table));
    const std::optional<std::uint64_t> size = plan->size();
    if (!stop) {
        if (!size) {
            PyErr_SetString(PyExc_ValueError,
                            "The table has more rows than a stream addresses (2**64 - 1): give stop");
            return nullptr;
        }
        stop = *size;
    }
    if (size && *stop > *size) {
        PyErr_Format(PyExc_ValueError, "stop %S is beyond the table's %llu rows", a[3],
                     static_cast<unsigned long long>(*size));
        return nullptr;
    }
    if (start > *stop) {
        if (a[3] && a[3] != Py_None)
            PyErr_Format(PyExc_ValueError, "start %S is after stop %S", a[2], a[3]);
        else
            PyErr_Format(PyExc_ValueError, "start %S is beyond the table's %llu rows", a[2],
                         static_cast<unsigned long long>(*stop));
        return nullptr;
    }
    auto layout = ArrowTableLayout::make(*plan, reasons);
    if (auto* error = std::get_if<std::string>(&layout)) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return nullptr;
    }

    TableStreamValue value;
    value.spec = PyRef::borrow(self);
    value.program = PyRef::borrow(product->program.get());
    value.seed = PyRef::borrow(a[1]);
    value.plan = std::move(plan);
    value.layout = std::make_shared<const ArrowTableLayout>(std::get<ArrowTableLayout>(std::move(layout)));
    value.start = start;
    value.stop = *stop;
    value.chunk_size = chunk_size;

    return make_instance(state_of(self).table_stream, std::move(value));
}

PyTypeObject* create_table_stream_type(PyObject* module) {
    return create_type<TableStreamValue>(module, "Calvora.TableStream", kTableStreamClassDoc,
                                         {{Py_tp_methods, table_stream_methods}}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
}

}  // namespace calvora::ext
