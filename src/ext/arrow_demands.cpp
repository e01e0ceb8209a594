// Program.execute_arrow: demands given as Arrow columns (any object of the PyCapsule stream or
// array protocol), priced batch by batch on the engine's pool with the interpreter lock released,
// without a Python object per demand. The prices come back as an ArrowPrices object, whose
// batches are C++ memory: its exported streams need no lock in any callback.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/tables/arrow_demands.hpp"
#include "ext/long_call.hpp"
#include "ext/object.hpp"
#include "ext/program.hpp"
#include "ext/stream_capsule.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

namespace {

using Batches = std::vector<std::shared_ptr<const ArrowNode>>;

// ---- Reading the demands --------------------------------------------------------------------

// The demands' schema and batches, taken over from the caller's capsules. Producers may call back
// into Python when released or pulled (pyarrow does so for readers over Python iterables), so
// every call is made with the lock held.
class DemandSource {
public:
    DemandSource() = default;
    DemandSource(const DemandSource&) = delete;
    DemandSource& operator=(const DemandSource&) = delete;
    ~DemandSource() {
        if (schema_.release) schema_.release(&schema_);
        if (single_.release) single_.release(&single_);
        if (stream_.release) stream_.release(&stream_);
    }

    // Takes over the stream (or array) `o` exports. False with TypeError or ValueError set.
    bool open(PyObject* o) {
        if (PyRef method = PyRef::steal(PyObject_GetAttrString(o, "__arrow_c_stream__"))) {
            PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
            if (!capsule) return false;
            auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kStreamCapsuleName));
            if (!stream) return false;
            stream_ = *stream;
            stream->release = nullptr;  // ours now: the capsule's destructor leaves it alone
            if (const int code = stream_.get_schema(&stream_, &schema_)) return raise_stream_error(code);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyRef method = PyRef::steal(PyObject_GetAttrString(o, "__arrow_c_array__"));
        if (!method) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "expected Arrow data (an object with __arrow_c_stream__ or __arrow_c_array__), got '%s'",
                         Py_TYPE(o)->tp_name);
            return false;
        }
        PyRef pair = PyRef::steal(PyObject_CallNoArgs(method.get()));
        if (!pair) return false;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a (schema, array) pair of capsules");
            return false;
        }
        auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
        if (!schema) return false;
        auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
        if (!array) return false;
        schema_ = *schema;
        schema->release = nullptr;
        single_ = *array;
        array->release = nullptr;
        return true;
    }

    const ArrowSchema& schema() const noexcept { return schema_; }

    // The next batch into `out`, which then owns it; out.release is null at the end. False with
    // an error set.
    bool next(ArrowArray& out) {
        out = ArrowArray{};
        if (!stream_.release) {
            out = single_;
            single_.release = nullptr;
            return true;
        }
        if (const int code = stream_.get_next(&stream_, &out)) return raise_stream_error(code);
        return true;
    }

private:
    bool raise_stream_error(int code) {
        const char* message = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
        PyErr_Format(code == EINVAL ? PyExc_ValueError : code == ENOMEM ? PyExc_MemoryError : PyExc_OSError,
                     "reading the demands failed: %s", message ? message : std::strerror(code));
        return false;
    }

    ArrowSchema schema_{};
    ArrowArray single_{};
    ArrowArrayStream stream_{};
};

// Releases an imported batch when it goes (with the lock held: see DemandSource).
struct OwnedArray {
    ArrowArray array{};
    ~OwnedArray() {
        if (array.release) array.release(&array);
    }
};

bool raise_input_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

// Every batch of `source` priced: one output batch per input batch, in order. False with an error
// set (a refused batch, a failed read, Ctrl-C between slices). ArrowDemandBatch::make checks each
// batch before a worker reads it, as far as the C data interface allows: it carries no buffer
// sizes, so buffers shorter than their lengths claim are for the caller to refuse first.
bool price_batches(const ProgramValue& program, DemandSource& source, bool reasons, bool deciders, Batches& out) {
    auto layout = ArrowDemandLayout::make(source.schema());
    if (auto* error = std::get_if<std::string>(&layout)) return raise_input_error(*error);
    std::uint64_t rows = 0;
    SliceClock clock(1);
    for (;;) {
        OwnedArray owned;
        if (!source.next(owned.array)) return false;
        if (!owned.array.release) break;
        auto batch = ArrowDemandBatch::make(std::get<ArrowDemandLayout>(layout), owned.array, rows);
        if (auto* error = std::get_if<std::string>(&batch)) return raise_input_error(*error);
        const ArrowDemandBatch& demands = std::get<ArrowDemandBatch>(batch);
        PricedDemands priced;
        priced.prices.resize(demands.size());
        if (reasons) priced.titles.resize(demands.size());
        if (deciders) priced.decisions.resize(demands.size());
        const bool done = run_in_slices(demands.size(), clock, [&](std::uint64_t first, std::uint64_t count) {
            demands.price(program.vm, program.procedure_index, first, count, reasons, priced);
            return true;
        });
        // Small batches fit one slice each: between two of them signals are handled as well.
        if (!done || PyErr_CheckSignals() < 0) return false;
        auto node = priced_demands_batch(priced, reasons);
        if (!node) return raise_input_error("the reasons of one batch exceed 2 GiB of text; send smaller batches");
        out.push_back(deciders ? with_decisions(node, priced) : std::move(node));
        rows += demands.size();
    }
    give_back_memory(rows);
    return true;
}

// ---- The priced batches -------------------------------------------------------------------

struct ArrowPricesValue {
    std::shared_ptr<const ArrowNode> schema;
    std::shared_ptr<const Batches> batches;
};

// One export's reading position over the shared batches: C++ memory only, so no call needs the
// lock, and the stream stays readable after the program and the ArrowPrices object are gone.
class PricesSource final : public ArrowBatchSource {
public:
    explicit PricesSource(const ArrowPricesValue& value) : schema_(value.schema), batches_(value.batches) {}
    std::shared_ptr<const ArrowNode> schema() const override { return schema_; }
    int next(std::shared_ptr<const ArrowNode>& out, std::string&) override {
        if (next_ < batches_->size()) out = (*batches_)[next_++];
        return 0;
    }

private:
    std::shared_ptr<const ArrowNode> schema_;
    std::shared_ptr<const Batches> batches_;
    std::size_t next_ = 0;
};

PyObject* arrow_prices_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"requested_schema"};
    static const Signature sig("ArrowPrices.__arrow_c_stream__", kNames, 0);
    Arguments a(sig);
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    const ArrowPricesValue& value = value_of<ArrowPricesValue>(self);
    return stream_capsule(std::make_unique<PricesSource>(value));
}

PyMethodDef arrow_prices_methods[] = {
    {"__arrow_c_stream__", method<arrow_prices_arrow_c_stream>(), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Export the prices as a new Arrow C stream in a PyCapsule named \"arrow_array_stream\".\n\n"
     "Each call starts again at the first batch.  `requested_schema` is accepted and\n"
     "ignored: the stream always has its own schema."},
    {nullptr, nullptr, 0, nullptr},
};

const char kArrowPricesDoc[] =
    "The prices of demands given as Arrow data: record batches of `price` and,\n"
    "when asked for, `reason`.\n\n"
    "Made by `Program.execute_arrow`; read it with any consumer of the Arrow PyCapsule\n"
    "stream protocol (`pyarrow.table`, `pyarrow.RecordBatchReader.from_stream`,\n"
    "`polars.from_arrow`).  Every export starts again at the first batch.";

}  // namespace

const char kExecuteArrowDoc[] =
    "execute_arrow($self, demands, *, reasons=False, deciders=False)\n--\n\n"
    "Price demands given as Arrow columns, without a Python object per demand.\n\n"
    "`demands` is any object with `__arrow_c_stream__` (a pyarrow Table or\n"
    "RecordBatchReader, a polars DataFrame, ...) or `__arrow_c_array__` (a record batch\n"
    "or struct array), one demand per row, its columns found by name: `date`, a\n"
    "timestamp without a time zone (any unit), never null; `quantity`, numbers (absent or\n"
    "null: 1.0); `start_date`, a timestamp (absent or null: the date); every other\n"
    "column an attribute of that name: integers and floats are numbers, utf8,\n"
    "large_utf8 and dictionaries of them are strings, timestamps are date-times, and a\n"
    "null cell leaves the attribute unset.  Each row prices as `execute` prices the\n"
    "UnitaryDemand(date, quantity, start_date, attrs) of its cells.  Other column types,\n"
    "a missing date column and time zones raise ValueError naming the column.\n\n"
    "Returns an object implementing the Arrow PyCapsule stream protocol\n"
    "(`__arrow_c_stream__`): one record batch per input batch, in order, holding `price`\n"
    "(float64, null where undefined) and, with `reasons`, `reason` (utf8, the title of\n"
    "the undefined result, null where priced or untitled).  Every batch is priced in\n"
    "parallel with the interpreter lock released; Ctrl-C stops the call between slices.\n\n"
    "With `deciders`, each batch also holds `decider` and `tried` (uint64, null where\n"
    "none): for an undefined result, the procedure that made its title itself (the\n"
    "first step of `explain` with the entry's title and no undefined step directly\n"
    "under it) and, of the steps directly under that one, the last that backtracked.\n"
    "Each undefined row is run again with a trace to find them.";

PyObject* program_execute_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"demands", "reasons", "deciders"};
    static const Signature sig = [] {
        Signature s("Program.execute_arrow", kNames, 1);
        s.keyword_only = 2;
        return s;
    }();
    Arguments a(sig);
    Hold hold;
    ProgramValue& program = program_of(self);
    if (!enter(sig, args, nargs, kwnames, a, hold, program.hold, Hold::Mode::Shared)) return nullptr;
    bool reasons = false;
    bool deciders = false;
    if (a[1] && !convert(a, 1, to_bool_strict, reasons)) return nullptr;
    if (a[2] && !convert(a, 2, to_bool_strict, deciders)) return nullptr;
    if (!check_executable(program)) return nullptr;
    DemandSource source;
    Batches batches;
    if (!source.open(a[0]) || !price_batches(program, source, reasons, deciders, batches)) {
        add_parameter_note(a.name(0));
        return nullptr;
    }
    auto schema = priced_demands_schema(reasons);
    if (deciders) schema = with_decisions(schema, PricedDemands{});
    ArrowPricesValue value{std::move(schema), std::make_shared<const Batches>(std::move(batches))};
    return make_instance(state_of(self).arrow_prices, std::move(value));
}

PyTypeObject* create_arrow_prices_type(PyObject* module) {
    return create_type<ArrowPricesValue>(module, "Calvora.ArrowPrices", kArrowPricesDoc,
                                         {{Py_tp_methods, arrow_prices_methods}}, Py_TPFLAGS_DISALLOW_INSTANTIATION);
}

}  // namespace calvora::ext
