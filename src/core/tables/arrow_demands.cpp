// Columns are matched by format string once per stream; per row, a cell is one switch on its
// storage. Everything a worker could trip on (dictionary indices, null dates, short children,
// text offsets) is checked before pricing, so the workers only read.
//
// The C data interface carries lengths, offsets, null counts and buffer pointers, but no buffer
// sizes. What follows from the former is checked here: the buffers a type needs are there, every
// column is as long as the batch, a null count lies within the length and matches the validity
// bitmap, text offsets are not negative and never run backwards, dictionary indices fall inside
// the dictionary, dates are never null. What needs a buffer's size cannot be: that a buffer holds
// the values its length implies, that the last text offset stays within the text bytes, that the
// texts are UTF-8. A producer that lies about those makes any reader read past its buffers, so
// data from outside the process (a request body, a file) is validated in full before it is handed
// over (pyarrow's `validate(full=True)`, as `Calvora.tables.arrow_input` does).
#include "core/tables/arrow_demands.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/base/parallel.hpp"
#include "core/run/compiled_program.hpp"

namespace calvora {

namespace {

using Role = ArrowDemandColumn::Role;
using Cells = ArrowDemandBatch::Cells;

std::string quoted(std::string_view name) { return "column '" + std::string(name) + "'"; }

std::optional<ArrowCells> number_cells(std::string_view format) {
    if (format.size() != 1) return std::nullopt;
    switch (format[0]) {
        case 'g': return ArrowCells::F64;
        case 'f': return ArrowCells::F32;
        case 'c': return ArrowCells::I8;
        case 's': return ArrowCells::I16;
        case 'i': return ArrowCells::I32;
        case 'l': return ArrowCells::I64;
        case 'C': return ArrowCells::U8;
        case 'S': return ArrowCells::U16;
        case 'I': return ArrowCells::U32;
        case 'L': return ArrowCells::U64;
        default: return std::nullopt;
    }
}

bool is_integer(ArrowCells cells) { return cells != ArrowCells::F64 && cells != ArrowCells::F32; }

// The timestamp's ticks per second; nothing when `format` is no timestamp; an error text when it
// has a time zone.
std::variant<std::monostate, std::int64_t, std::string> timestamp_unit(std::string_view format) {
    if (format.size() < 4 || format.substr(0, 2) != "ts" || format[3] != ':') return std::monostate{};
    if (format.size() > 4)
        return "expected date-times without a time zone, got the time zone '" + std::string(format.substr(4)) + "'";
    switch (format[2]) {
        case 's': return std::int64_t{1};
        case 'm': return std::int64_t{1'000};
        case 'u': return std::int64_t{1'000'000};
        case 'n': return std::int64_t{1'000'000'000};
        default: return std::monostate{};
    }
}

std::string type_name(const ArrowSchema& schema) {
    std::string format = schema.format ? schema.format : "?";
    if (schema.dictionary && schema.dictionary->format) format += " (dictionary of " + std::string(schema.dictionary->format) + ")";
    return "Arrow format '" + format + "'";
}

// The column of `schema`, or the reason it cannot be read.
std::variant<ArrowDemandColumn, std::string> column_of(const ArrowSchema& schema) {
    ArrowDemandColumn column;
    column.name = schema.name ? schema.name : "";
    column.role = column.name == "date"         ? Role::Date
                  : column.name == "start_date" ? Role::StartDate
                  : column.name == "quantity"   ? Role::Quantity
                                                : Role::Attribute;
    const std::string place = quoted(column.name);
    if (!schema.format) return place + ": the column has no type";
    const ArrowSchema* values = &schema;
    if (schema.dictionary) {
        column.indices = number_cells(schema.format);
        if (!column.indices || !is_integer(*column.indices) || column.role != Role::Attribute)
            return place + ": cannot read " + type_name(schema);
        values = schema.dictionary;
        if (!values->format) return place + ": the dictionary has no type";
    }
    const std::string_view format = values->format;
    auto unit = timestamp_unit(format);
    if (auto* error = std::get_if<std::string>(&unit)) return place + ": " + *error;
    const bool dates = column.role == Role::Date || column.role == Role::StartDate;
    if (auto* per_second = std::get_if<std::int64_t>(&unit); per_second && !column.indices) {
        if (column.role == Role::Quantity) return place + ": expected numbers, got " + type_name(schema);
        column.cells = ArrowCells::Timestamp;
        column.per_second = *per_second;
        return column;
    }
    if (dates) return place + ": expected a timestamp without a time zone, got " + type_name(schema);
    if (format == "u" || format == "U") {
        if (column.role == Role::Quantity) return place + ": expected numbers, got " + type_name(schema);
        column.cells = format == "u" ? ArrowCells::Utf8 : ArrowCells::LargeUtf8;
        return column;
    }
    if (auto cells = number_cells(format); cells && !column.indices) {
        column.cells = *cells;
        return column;
    }
    if (column.role == Role::Quantity) return place + ": expected numbers, got " + type_name(schema);
    return place + ": cannot read " + type_name(schema) +
           "; attributes are numbers, texts (utf8, large_utf8 or a dictionary of them) or timestamps";
}

bool valid(const Cells& c, std::size_t row) noexcept {
    if (!c.validity) return true;
    const auto i = static_cast<std::uint64_t>(c.offset) + row;
    return (c.validity[i / 8] >> (i % 8)) & 1u;
}

template <class T>
T at(const Cells& c, std::size_t row) noexcept {
    return static_cast<const T*>(c.values)[static_cast<std::uint64_t>(c.offset) + row];
}

double number_at(const Cells& c, ArrowCells kind, std::size_t row) noexcept {
    switch (kind) {
        case ArrowCells::F64: return at<double>(c, row);
        case ArrowCells::F32: return at<float>(c, row);
        case ArrowCells::I8: return at<std::int8_t>(c, row);
        case ArrowCells::I16: return at<std::int16_t>(c, row);
        case ArrowCells::I32: return at<std::int32_t>(c, row);
        case ArrowCells::I64: return static_cast<double>(at<std::int64_t>(c, row));
        case ArrowCells::U8: return at<std::uint8_t>(c, row);
        case ArrowCells::U16: return at<std::uint16_t>(c, row);
        case ArrowCells::U32: return at<std::uint32_t>(c, row);
        case ArrowCells::U64: return static_cast<double>(at<std::uint64_t>(c, row));
        case ArrowCells::Utf8:
        case ArrowCells::LargeUtf8:
        case ArrowCells::Timestamp: return 0.0;  // not numbers: the layout never asks
    }
    return 0.0;
}

// A dictionary index, or -1 when it cannot be one (beyond int64).
std::int64_t index_at(const Cells& c, ArrowCells kind, std::size_t row) noexcept {
    if (kind == ArrowCells::U64) {
        const std::uint64_t i = at<std::uint64_t>(c, row);
        return i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                       : static_cast<std::int64_t>(i);
    }
    if (kind == ArrowCells::I64) return at<std::int64_t>(c, row);
    return static_cast<std::int64_t>(number_at(c, kind, row));  // exact below 2^53
}

std::string_view text_at(const Cells& c, ArrowCells kind, std::size_t row) noexcept {
    if (kind == ArrowCells::LargeUtf8) {
        const std::int64_t from = at<std::int64_t>(c, row), to = at<std::int64_t>(c, row + 1);
        return {c.text + from, static_cast<std::size_t>(to - from)};
    }
    const std::int32_t from = at<std::int32_t>(c, row), to = at<std::int32_t>(c, row + 1);
    return {c.text + from, static_cast<std::size_t>(to - from)};
}

BareDateTime datetime_at(const Cells& c, std::int64_t per_second, std::size_t row) noexcept {
    const std::int64_t ticks = at<std::int64_t>(c, row);
    std::int64_t seconds = ticks / per_second, rest = ticks % per_second;
    if (rest < 0) {
        seconds -= 1;
        rest += per_second;
    }
    return BareDateTime::from_epoch(seconds, static_cast<std::int32_t>(rest * (1'000'000'000 / per_second)));
}

std::size_t buffer_count(const ArrowDemandColumn& spec, bool dictionary_values) {
    const bool texts = spec.cells == ArrowCells::Utf8 || spec.cells == ArrowCells::LargeUtf8;
    if (spec.indices && !dictionary_values) return 2;
    return texts ? 3 : 2;
}

// Whether the array's null count fits its length and its validity bitmap (none: no nulls).
std::optional<std::string> check_null_count(const ArrowArray& array, const std::string& place) {
    if (array.null_count == -1 || array.null_count == 0) return std::nullopt;  // unknown, or none to read
    const std::string claim = place + ": the array claims " + std::to_string(array.null_count) + " nulls";
    if (array.null_count < -1 || array.null_count > array.length)
        return claim + " in " + std::to_string(array.length) + " rows";
    if (!array.buffers[0]) return claim + " but has no validity bitmap";
    const Cells bits{static_cast<const std::uint8_t*>(array.buffers[0]), array.offset, nullptr, nullptr};
    std::int64_t nulls = 0;
    for (std::int64_t r = 0; r < array.length; ++r) nulls += !valid(bits, static_cast<std::size_t>(r));
    if (nulls != array.null_count)
        return claim + " where its validity bitmap has " + std::to_string(nulls);
    return std::nullopt;
}

template <class Offset>
std::optional<std::string> check_offsets(const Cells& c, std::int64_t length, const std::string& place,
                                         const char* unit, std::uint64_t first) {
    if (!c.values) return std::nullopt;  // no cells: cells_of lets that pass only without rows
    const auto* offsets = static_cast<const Offset*>(c.values) + c.offset;
    if (offsets[0] < 0)
        return place + ": " + unit + " " + std::to_string(first) + " has the negative text offset " +
               std::to_string(offsets[0]);
    for (std::int64_t r = 0; r < length; ++r)
        if (offsets[r + 1] < offsets[r])
            return place + ": " + unit + " " + std::to_string(first + static_cast<std::uint64_t>(r)) +
                   " has the text offsets " + std::to_string(offsets[r]) + " to " + std::to_string(offsets[r + 1]) +
                   ", which run backwards";
    return std::nullopt;
}

// Whether the texts of `length` cells start at or above zero and never run backwards, so that
// every cell's text has a length. `unit` and `first` name the cell in messages ("row 7").
std::optional<std::string> check_texts(const Cells& c, ArrowCells kind, std::int64_t length, const std::string& place,
                                       const char* unit, std::uint64_t first) {
    if (kind == ArrowCells::Utf8) return check_offsets<std::int32_t>(c, length, place, unit, first);
    if (kind == ArrowCells::LargeUtf8) return check_offsets<std::int64_t>(c, length, place, unit, first);
    return std::nullopt;
}

// The cells of `array` from its row `offset`, after checking it has `length` rows from there, the
// buffers its type needs and a null count that fits them.
std::optional<std::string> cells_of(const ArrowArray& array, const ArrowDemandColumn& spec, bool dictionary_values,
                                    std::int64_t offset, std::int64_t length, Cells& out) {
    const std::string place = quoted(spec.name) + (dictionary_values ? " (dictionary)" : "");
    const auto needed = static_cast<std::int64_t>(buffer_count(spec, dictionary_values));
    if (array.n_buffers != needed || !array.buffers) return place + ": the array does not have the buffers of its type";
    if (array.offset < 0 || array.length < offset + length) return place + ": the array is shorter than the batch";
    out.offset = array.offset + offset;
    out.validity = array.null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(array.buffers[0]);
    out.values = array.buffers[1];
    if (needed == 3) out.text = static_cast<const char*>(array.buffers[2]);
    if (length > 0 && (!out.values || (needed == 3 && !out.text && array.length > 0)))
        return place + ": the array lacks its value buffer";
    if (needed == 3 && !out.text) out.text = "";
    return check_null_count(array, place);
}

// Assigns the cell to `slot` in place, reusing a text's storage.
void assign_text(TypedValue& slot, std::string_view text) {
    if (auto* s = std::get_if<std::string>(&slot))
        s->assign(text.data(), text.size());
    else
        slot = std::string(text);
}

template <class V>
void set_attr(AttrMap& attrs, const std::string& name, V&& value) {
    auto it = attrs.find(name);
    if constexpr (std::is_same_v<std::decay_t<V>, std::string_view>) {
        if (it == attrs.end())
            attrs.emplace(name, TypedValue(std::string(value)));
        else
            assign_text(it->second, value);
    } else if (it == attrs.end()) {
        attrs.emplace(name, TypedValue(std::forward<V>(value)));
    } else {
        it->second = std::forward<V>(value);
    }
}

std::shared_ptr<ArrowNode> nullable_column(const char* format, const char* name, std::int64_t length) {
    auto column = std::make_shared<ArrowNode>();
    column->format = format;
    column->name = name;
    column->flags = ARROW_FLAG_NULLABLE;
    column->length = length;
    return column;
}

// A column of `n` fixed-width values, null where `get(i)` has none (0 in its slot); without a
// validity bitmap when none is null.
template <class T, class Get>
std::shared_ptr<ArrowNode> fixed_column(const char* format, const char* name, std::size_t n, Get get) {
    auto column = nullable_column(format, name, static_cast<std::int64_t>(n));
    auto values = std::make_shared<ArrowBuffer>(n * sizeof(T), false);
    auto present = std::make_shared<ArrowBuffer>((n + 7) / 8, true);
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<T> value = get(i);
        values->as<T>()[i] = value.value_or(T{});
        if (value)
            set_bit(present->as<std::uint8_t>(), i);
        else
            ++nulls;
    }
    column->null_count = nulls;
    column->buffers = {nulls ? std::move(present) : nullptr, std::move(values)};
    return column;
}

}  // namespace

std::variant<ArrowDemandLayout, std::string> ArrowDemandLayout::make(const ArrowSchema& schema) {
    if (!schema.format || std::string_view(schema.format) != "+s")
        return "expected a struct of columns (a record batch), got " + type_name(schema);
    ArrowDemandLayout layout;
    std::unordered_set<std::string> seen;
    bool has_date = false;
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* child = schema.children ? schema.children[i] : nullptr;
        if (!child) return "the schema's column " + std::to_string(i) + " is missing";
        auto column = column_of(*child);
        if (auto* error = std::get_if<std::string>(&column)) return *error;
        ArrowDemandColumn& c = std::get<ArrowDemandColumn>(column);
        if (!seen.insert(c.name).second) return quoted(c.name) + ": the column is given twice";
        has_date = has_date || c.role == Role::Date;
        layout.columns_.push_back(std::move(c));
    }
    if (!has_date) return "column 'date': the demands need a date column (a timestamp without a time zone)";
    return layout;
}

std::variant<ArrowDemandBatch, std::string> ArrowDemandBatch::make(const ArrowDemandLayout& layout,
                                                                   const ArrowArray& array, std::uint64_t first_row) {
    const auto& specs = layout.columns();
    if (array.n_children != static_cast<std::int64_t>(specs.size()) || (specs.size() && !array.children))
        return "the batch has " + std::to_string(array.n_children) + " columns where its schema has " +
               std::to_string(specs.size());
    if (array.length < 0 || array.offset < 0) return "the batch has a negative length or offset";
    if (array.null_count != 0 && array.n_buffers > 0 && array.buffers && array.buffers[0]) {
        const Cells rows{static_cast<const std::uint8_t*>(array.buffers[0]), array.offset, nullptr, nullptr};
        for (std::int64_t r = 0; r < array.length; ++r)
            if (!valid(rows, static_cast<std::size_t>(r)))
                return "row " + std::to_string(first_row + static_cast<std::uint64_t>(r)) + " is null, not a demand";
    }
    ArrowDemandBatch batch;
    batch.size_ = static_cast<std::size_t>(array.length);
    batch.columns_.reserve(specs.size());
    for (std::size_t k = 0; k < specs.size(); ++k) {
        const ArrowDemandColumn& spec = specs[k];
        const ArrowArray* child = array.children[k];
        if (!child) return quoted(spec.name) + ": the batch lacks the column's array";
        Column column;
        column.spec = &spec;
        if (!spec.indices) {
            if (auto error = cells_of(*child, spec, false, array.offset, array.length, column.cells)) return *error;
            if (auto error = check_texts(column.cells, spec.cells, array.length, quoted(spec.name), "row", first_row))
                return *error;
        } else {
            if (auto error = cells_of(*child, spec, false, array.offset, array.length, column.indices)) return *error;
            const ArrowArray* dictionary = child->dictionary;
            if (!dictionary) return quoted(spec.name) + ": the dictionary-encoded array lacks its dictionary";
            if (auto error = cells_of(*dictionary, spec, true, 0, dictionary->length, column.cells)) return *error;
            if (auto error = check_texts(column.cells, spec.cells, dictionary->length,
                                         quoted(spec.name) + " (dictionary)", "value", 0))
                return *error;
            for (std::size_t r = 0; r < batch.size_; ++r) {
                if (!valid(column.indices, r)) continue;
                const std::int64_t index = index_at(column.indices, *spec.indices, r);
                if (index < 0 || index >= dictionary->length)
                    return quoted(spec.name) + ": row " + std::to_string(first_row + r) + " has the index " +
                           std::to_string(index) + ", beyond its dictionary of " + std::to_string(dictionary->length);
            }
        }
        if (spec.role == Role::Date)
            for (std::size_t r = 0; r < batch.size_; ++r)
                if (!valid(column.cells, r))
                    return quoted(spec.name) + ": row " + std::to_string(first_row + r) + " has no date";
        batch.columns_.push_back(column);
    }
    return batch;
}

namespace {

// Where each attribute column's entry sits in a demand's map that holds them all: the map is
// sorted by name, so the places follow from the names alone. Columns of other roles have none.
struct AttrSlots {
    std::vector<std::size_t> place;  // per column
    std::size_t attributes = 0;

    explicit AttrSlots(const std::vector<ArrowDemandBatch::Column>& columns) : place(columns.size(), 0) {
        std::vector<std::string_view> names;
        for (const auto& column : columns)
            if (column.spec->role == Role::Attribute) names.push_back(column.spec->name);
        std::sort(names.begin(), names.end());
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (columns[k].spec->role == Role::Attribute)
                place[k] = static_cast<std::size_t>(
                    std::lower_bound(names.begin(), names.end(), std::string_view(columns[k].spec->name)) - names.begin());
        attributes = names.size();
    }
};

// One task's demand attributes, refilled row after row. Once the map holds every attribute column
// (its usual state: nulls are rare) each column's entry sits at its slot and a cell is written
// there without a look-up; a text of a dictionary is not written again while the index is the
// same. A row with a null cell goes by name instead.
class AttrRefill {
public:
    explicit AttrRefill(const AttrSlots& slots) : slots_(slots), last_index_(slots.place.size(), -1) {
        attrs_.reserve(slots.attributes);
    }

    AttrMap& map() noexcept { return attrs_; }
    bool complete() const noexcept { return attrs_.size() == slots_.attributes; }
    // Column k's entry; only while complete().
    TypedValue& slot(std::size_t k) noexcept {
        return (attrs_.begin() + static_cast<std::ptrdiff_t>(slots_.place[k]))->second;
    }
    // The dictionary index column k's entry holds, -1 when unknown.
    std::int64_t& last_index(std::size_t k) noexcept { return last_index_[k]; }
    void forget_indices() noexcept { std::fill(last_index_.begin(), last_index_.end(), -1); }

private:
    const AttrSlots& slots_;
    AttrMap attrs_;
    std::vector<std::int64_t> last_index_;
};

bool is_text(ArrowCells cells) noexcept { return cells == ArrowCells::Utf8 || cells == ArrowCells::LargeUtf8; }

constexpr std::size_t kKeptTraceSteps = 4096;

// Only an undefined row pays for it: the untraced run that priced it keeps no steps. Each
// worker thread keeps one trace, whose steps' memory serves every row it traces.
Decision traced_decision(const VM& vm, const UnitaryDemand& demand, ProcedureIndex entry) {
    thread_local Trace trace;
    trace.clear();
    vm.execute(demand, entry, trace);
    const Decision decision = decision_of(trace.steps());
    if (trace.steps().size() > kKeptTraceSteps) trace = Trace{};  // a long trace's memory is not kept
    return decision;
}

}  // namespace

void ArrowDemandBatch::price(const VM& vm, ProcedureIndex entry, std::size_t first, std::size_t count, bool titles,
                             PricedDemands& out) const {
    const AttrSlots slots(columns_);
    const CompiledProgram& program = vm.compiled();
    parallel_for(tbb::blocked_range<std::size_t>(first, first + count), [&](const tbb::blocked_range<std::size_t>& range) {
        AttrRefill refill(slots);
        // Rows list the same attributes in the same order: each task remembers where it found each.
        CompiledProgram::Scratch scratch = program.scratch();
        for (std::size_t row = range.begin(); row != range.end(); ++row) {
            BareDateTime date;
            std::optional<BareDateTime> start;
            double quantity = 1.0;
            // A row after one with a null finds the map short of a column and goes by name, as
            // does the rest of a row from its first null on; every other cell goes to its slot.
            // Writes by name are not tracked, so a row that starts by name forgets which
            // dictionary texts the slots hold: the row after any write by name starts so itself
            // or finds nothing remembered.
            bool by_name = !refill.complete();
            if (by_name) refill.forget_indices();
            for (std::size_t k = 0; k < columns_.size(); ++k) {
                const Column& column = columns_[k];
                const ArrowDemandColumn& spec = *column.spec;
                std::size_t cell = row;
                if (spec.indices) {
                    if (!valid(column.indices, row)) {
                        refill.map().erase(spec.name);
                        by_name = true;
                        continue;
                    }
                    cell = static_cast<std::size_t>(index_at(column.indices, *spec.indices, row));
                }
                if (!valid(column.cells, cell)) {
                    if (spec.role == Role::Attribute) {
                        refill.map().erase(spec.name);
                        by_name = true;
                    }
                    continue;
                }
                switch (spec.role) {
                    case Role::Date: date = datetime_at(column.cells, spec.per_second, cell); break;
                    case Role::StartDate: start = datetime_at(column.cells, spec.per_second, cell); break;
                    case Role::Quantity: quantity = number_at(column.cells, spec.cells, cell); break;
                    case Role::Attribute:
                        if (!by_name) {
                            TypedValue& slot = refill.slot(k);
                            if (is_text(spec.cells)) {
                                std::int64_t& last = refill.last_index(k);
                                if (!spec.indices || last != static_cast<std::int64_t>(cell))
                                    assign_text(slot, text_at(column.cells, spec.cells, cell));
                                if (spec.indices) last = static_cast<std::int64_t>(cell);
                            } else if (spec.cells == ArrowCells::Timestamp) {
                                slot = datetime_at(column.cells, spec.per_second, cell);
                            } else {
                                slot = Totalized(number_at(column.cells, spec.cells, cell));
                            }
                        } else if (is_text(spec.cells)) {
                            set_attr(refill.map(), spec.name, text_at(column.cells, spec.cells, cell));
                        } else if (spec.cells == ArrowCells::Timestamp) {
                            set_attr(refill.map(), spec.name, datetime_at(column.cells, spec.per_second, cell));
                        } else {
                            set_attr(refill.map(), spec.name, Totalized(number_at(column.cells, spec.cells, cell)));
                        }
                        break;
                }
            }
            UnitaryDemand demand(date, quantity, start.value_or(date), std::move(refill.map()));
            const ProcessResult result = program.execute(demand, entry, &scratch);
            if (result.is_value()) {
                out.prices[row] = result.as_value();
            } else {
                if (titles) out.titles[row] = result.title();
                if (!out.decisions.empty()) out.decisions[row] = traced_decision(vm, demand, entry);
            }
            refill.map() = std::move(demand).take_attrs();
        }
    });
}

std::shared_ptr<const ArrowNode> priced_demands_schema(bool titles) {
    return priced_demands_batch(PricedDemands{}, titles);
}

std::shared_ptr<const ArrowNode> priced_demands_batch(const PricedDemands& priced, bool titles) {
    const std::size_t n = priced.prices.size();
    const auto length = static_cast<std::int64_t>(n);
    auto root = std::make_shared<ArrowNode>();
    root->format = "+s";
    root->length = length;
    root->buffers = {nullptr};

    root->children.push_back(fixed_column<double>("g", "price", n, [&](std::size_t i) { return priced.prices[i]; }));
    if (!titles) return root;

    std::size_t total = 0;
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto* title = i < priced.titles.size() && priced.titles[i] ? &*priced.titles[i] : nullptr;
        total += title ? title->size() : 0;
        nulls += title == nullptr;
    }
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return nullptr;
    auto reason = nullable_column("u", "reason", length);
    reason->null_count = nulls;
    auto offsets = std::make_shared<ArrowBuffer>((n + 1) * sizeof(std::int32_t), false);
    auto bytes = std::make_shared<ArrowBuffer>(total, false);
    auto present = std::make_shared<ArrowBuffer>((n + 7) / 8, true);
    std::int32_t at = 0;
    offsets->as<std::int32_t>()[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < priced.titles.size() && priced.titles[i]) {
            const std::string& title = *priced.titles[i];
            if (!title.empty()) std::memcpy(bytes->as<char>() + at, title.data(), title.size());
            at += static_cast<std::int32_t>(title.size());
            set_bit(present->as<std::uint8_t>(), i);
        }
        offsets->as<std::int32_t>()[i + 1] = at;
    }
    reason->buffers = {nulls ? std::move(present) : nullptr, std::move(offsets), std::move(bytes)};
    root->children.push_back(std::move(reason));
    return root;
}

std::shared_ptr<const ArrowNode> with_decisions(const std::shared_ptr<const ArrowNode>& batch,
                                                const PricedDemands& priced) {
    const std::size_t n = priced.decisions.size();
    auto root = std::make_shared<ArrowNode>(*batch);
    auto column = [&](const char* name, std::optional<ProcedureIndex> Decision::*part) {
        root->children.push_back(
            fixed_column<std::uint64_t>("L", name, n, [&](std::size_t i) { return priced.decisions[i].*part; }));
    };
    column("decider", &Decision::decider);
    column("tried", &Decision::tried);
    return root;
}

}  // namespace calvora
