// Matrix preparation and row matching: rows are compiled once into snapshot slots and bound
// environments; a match reads each named attribute at most once and finds the first row whose
// conditions all hold. Evaluating that row's result is the executor's part.
#include "core/matrix.hpp"

#include <algorithm>
#include <cmath>

namespace calvora {

namespace {

// Marks a snapshot slot whose attribute has not been read yet (nullptr means "absent").
const TypedValue kNotRead{};

// An absolute tolerance for QuantityIs: a wanted 2.0 matches a demand of 2.0000000005 but not one
// of 2.000000002.
constexpr double kQuantityTolerance = 1e-9;

// Half-open; for doubles a NaN on either side makes it false.
template <class T>
bool in_range(const T& x, const T& lower, const T& upper) noexcept {
    // The lower bound is included and the upper excluded: [1, 5) holds for 1 and 4.9, but not for
    // 5.
    return lower <= x && x < upper;
}

// Visitor that evaluates one condition of any kind. Attribute conditions read through the shared
// snapshot at `slot`, so every condition on the same attribute reuses one look-up.
struct Matches {
    const UnitaryDemand& demand;
    AttributeSnapshot& snapshot;
    std::uint32_t slot;

    bool operator()(const MatrixCondition::DemandDateInRange& c) const noexcept {
        return in_range(demand.date(), c.start, c.end);
    }
    bool operator()(const MatrixCondition::DemandDateIs& c) const noexcept { return demand.date() == c.date; }
    bool operator()(const MatrixCondition::ExecutionDateInRange& c) const noexcept {
        return in_range(demand.start_date(), c.start, c.end);
    }
    bool operator()(const MatrixCondition::ExecutionDateIs& c) const noexcept {
        return demand.start_date() == c.date;
    }
    bool operator()(const MatrixCondition::QuantityInRange& c) const noexcept {
        return in_range(demand.quantity(), c.min, c.max);
    }
    bool operator()(const MatrixCondition::QuantityIs& c) const noexcept {
        return std::fabs(c.quantity - demand.quantity()) < kQuantityTolerance;
    }
    bool operator()(const MatrixCondition::AttributeInRange& c) const noexcept {
        const TypedValue* value = snapshot.value(slot);
        // An absent attribute fails both the range and the equality condition.
        return value && in_range(*value, c.lower, c.upper);
    }
    bool operator()(const MatrixCondition::AttributeIs& c) const noexcept {
        const TypedValue* value = snapshot.value(slot);
        return value && *value == c.value;
    }
};

// The string the row's first equality condition on `slot` wants, or nullptr.
const std::string* wanted_string(const MatrixRow& row, std::uint32_t slot) noexcept {
    // Scans the cells in order; an equality condition on this slot whose value is not a string is
    // passed over, and the scan goes on to later cells.
    for (const MatrixCell& cell : row.cells)
        if (const auto* condition = std::get_if<MatrixCondition>(&cell.alternative))
            if (const auto* is = std::get_if<MatrixCondition::AttributeIs>(&condition->alternative);
                is && condition->slot == slot)
                if (const auto* text = std::get_if<std::string>(&is->value)) return text;
    return nullptr;
}

// Below this many rows a scan is as quick as a hash look-up.
constexpr std::size_t kIndexMinRows = 8;

}  // namespace

// Every slot starts at kNotRead's address, the first kInline of them in the inline array and the
// rest in spilled_. `names` is a span and must outlive the snapshot.
AttributeSnapshot::AttributeSnapshot(const UnitaryDemand& demand, std::span<const std::string> names)
    : demand_(demand), names_(names) {
    std::fill_n(inline_, std::min(names.size(), kInline), &kNotRead);
    if (names.size() > kInline) spilled_.assign(names.size() - kInline, &kNotRead);
}

const TypedValue* AttributeSnapshot::value(std::uint32_t slot) noexcept {
    // Slot must be below names.size(). Because an absent attribute caches nullptr, which differs
    // from &kNotRead, it is not looked up again either.
    const TypedValue*& cached = slot < kInline ? inline_[slot] : spilled_[slot - kInline];
    if (cached == &kNotRead) cached = demand_.find_attr(names_[slot]);
    return cached;
}

// Only the two attribute kinds name an attribute; date and quantity conditions give nullptr.
const std::string* MatrixCondition::attribute() const noexcept {
    if (const auto* c = std::get_if<AttributeInRange>(&alternative)) return &c->attribute;
    if (const auto* c = std::get_if<AttributeIs>(&alternative)) return &c->attribute;
    return nullptr;
}

// The general path, which row_matches's Kind::Other case falls back to.
bool MatrixCondition::matches(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept {
    return std::visit(Matches{demand, snapshot, slot}, alternative);
}

// Copies a condition's bounds into flat fields. An AttributeIs whose value is not a string, or an
// AttributeInRange with a bound that number_of does not turn into a number, keeps the kind that
// CompiledCondition gives by default.
Matrix::CompiledCondition Matrix::compile(const MatrixCondition& condition, std::uint32_t cell) {
    using Kind = CompiledCondition::Kind;
    CompiledCondition c;
    c.slot = condition.slot;
    // The cell index lets row_matches reach the stored MatrixCondition again for its Kind::Other
    // case.
    c.cell = cell;
    std::visit(
        [&](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<T, MatrixCondition::DemandDateInRange>) {
                c.kind = Kind::DateInRange, c.from = alt.start, c.to = alt.end;
            } else if constexpr (std::is_same_v<T, MatrixCondition::DemandDateIs>) {
                c.kind = Kind::DateIs, c.from = alt.date;
            } else if constexpr (std::is_same_v<T, MatrixCondition::ExecutionDateInRange>) {
                c.kind = Kind::StartInRange, c.from = alt.start, c.to = alt.end;
            } else if constexpr (std::is_same_v<T, MatrixCondition::ExecutionDateIs>) {
                c.kind = Kind::StartIs, c.from = alt.date;
            } else if constexpr (std::is_same_v<T, MatrixCondition::QuantityInRange>) {
                c.kind = Kind::QuantityInRange, c.low = alt.min, c.high = alt.max;
            } else if constexpr (std::is_same_v<T, MatrixCondition::QuantityIs>) {
                c.kind = Kind::QuantityIs, c.low = alt.quantity;
            } else if constexpr (std::is_same_v<T, MatrixCondition::AttributeIs>) {
                if (const auto* text = std::get_if<std::string>(&alt.value)) c.kind = Kind::StringIs, c.text = *text;
            } else {
                static_assert(std::is_same_v<T, MatrixCondition::AttributeInRange>);
                const double* low = number_of(alt.lower);
                const double* high = number_of(alt.upper);
                if (low && high) c.kind = Kind::NumberInRange, c.low = *low, c.high = *high;
            }
        },
        condition.alternative);
    return c;
}

// Each kind gives exactly what MatrixCondition::matches gives.
bool Matrix::row_matches(std::size_t row, const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept {
    using Kind = CompiledCondition::Kind;
    // row_conditions_ holds prefix offsets: row r owns the conditions from [r] up to [r + 1]. For
    // rows with 2 and 3 conditions the offsets are {0, 2, 5}.
    const CompiledCondition* c = conditions_.data() + row_conditions_[row];
    const CompiledCondition* const end = conditions_.data() + row_conditions_[row + 1];
    // Conditions are checked in cell order, and the first failure returns, so attributes used only
    // by later cells are never read for that row.
    for (; c != end; ++c) {
        bool holds = false;
        switch (c->kind) {
            case Kind::DateInRange: holds = in_range(demand.date(), c->from, c->to); break;
            case Kind::DateIs: holds = demand.date() == c->from; break;
            case Kind::StartInRange: holds = in_range(demand.start_date(), c->from, c->to); break;
            case Kind::StartIs: holds = demand.start_date() == c->from; break;
            case Kind::QuantityInRange: holds = in_range(demand.quantity(), c->low, c->high); break;
            case Kind::QuantityIs: holds = std::fabs(c->low - demand.quantity()) < kQuantityTolerance; break;
            case Kind::StringIs: {
                const TypedValue* value = snapshot.value(c->slot);
                // Only a string value can satisfy StringIs; a number held under the same attribute
                // fails it.
                const std::string* text = value ? std::get_if<std::string>(value) : nullptr;
                holds = text && same_text(*text, c->text);
                break;
            }
            case Kind::NumberInRange: {
                // The typed order: a number between number bounds by the NaN-tolerant rule; any
                // other type sorts after every number, so past the upper bound.
                const TypedValue* value = snapshot.value(c->slot);
                const double* x = value ? number_of(*value) : nullptr;
                holds = x && Totalized(c->low) <= Totalized(*x) && Totalized(*x) < Totalized(c->high);
                break;
            }
            case Kind::Other:
                // Relies on rows_ not changing after construction, so c->cell still names the
                // MatrixCondition it was compiled from.
                holds = std::get<MatrixCondition>(rows_[row].cells[c->cell].alternative).matches(demand, snapshot);
                break;
        }
        if (!holds) return false;
    }
    return true;
}

// Interns attribute names into attributes_ in first-seen order and writes each condition's slot
// into the stored row before compile copies it. Conditions naming "color", "size" and then "color"
// get slots 0, 1 and 0. Variable and default cells fill the row's own environments.
Matrix::Matrix(std::vector<MatrixRow> rows) : rows_(std::move(rows)) {
    environments_.reserve(rows_.size());
    row_conditions_.reserve(rows_.size() + 1);
    for (MatrixRow& row : rows_) {
        RowEnvironments& envs = environments_.emplace_back();
        row_conditions_.push_back(static_cast<std::uint32_t>(conditions_.size()));
        for (MatrixCell& cell : row.cells) {
            if (auto* condition = std::get_if<MatrixCondition>(&cell.alternative)) {
                if (const std::string* name = condition->attribute()) {
                    auto it = std::find(attributes_.begin(), attributes_.end(), *name);
                    // The distance is taken before any push_back, so a new name gets slot
                    // attributes_.size(), the index it is about to occupy.
                    condition->slot = static_cast<std::uint32_t>(it - attributes_.begin());
                    if (it == attributes_.end()) attributes_.push_back(*name);
                }
                // A cell's offset from row.cells.data() is its index in the row.
                conditions_.push_back(compile(*condition, static_cast<std::uint32_t>(&cell - row.cells.data())));
            } else if (const auto* variable = std::get_if<MatrixCell::Variable>(&cell.alternative)) {
                envs.variables.set(variable->name, variable->value);
            } else {
                const auto& fallback = std::get<MatrixCell::Default>(cell.alternative);
                envs.defaults.set(fallback.name, fallback.value);
            }
        }
    }
    // The closing offset that row_matches reads as row_conditions_[row + 1] for the last row.
    row_conditions_.push_back(static_cast<std::uint32_t>(conditions_.size()));
    build_key_index();
}

void Matrix::build_key_index() {
    // With fewer than 8 rows no index is built, and first_match scans every row.
    if (rows_.size() < kIndexMinRows) return;
    // The key: the attribute that the most rows want a string of.
    std::vector<std::size_t> keyed_rows(attributes_.size(), 0);
    for (const MatrixRow& row : rows_)
        for (std::uint32_t slot = 0; slot < attributes_.size(); ++slot) keyed_rows[slot] += wanted_string(row, slot) != nullptr;
    // max_element returns the first maximum, so a tie goes to the lowest slot; with no attributes
    // at all it returns end.
    const auto best = std::max_element(keyed_rows.begin(), keyed_rows.end());
    // Worth it when at most half of the rows are left for every demand to try.
    if (best == keyed_rows.end() || *best * 2 < rows_.size()) return;
    KeyIndex index;
    index.slot = static_cast<std::uint32_t>(best - keyed_rows.begin());
    std::vector<std::pair<std::size_t, std::uint32_t>> keyed;  // (hash, row), then sorted by hash
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        if (const std::string* text = wanted_string(rows_[i], index.slot))
            keyed.emplace_back(std::hash<std::string_view>{}(*text), i);
        else
            index.unkeyed.push_back(i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    // Sized by keyed rows, not distinct hashes, and kept a power of two at least 16, so at most
    // half the entries fill and probing always reaches an empty one. For 20 keyed rows: 16, then
    // 32, then 64.
    std::size_t capacity = 16;
    while (capacity < keyed.size() * 2) capacity *= 2;
    index.table.resize(capacity);
    index.candidates.reserve(keyed.size());
    std::size_t distinct = 0;
    for (std::size_t k = 0; k < keyed.size();) {
        // Rows are grouped by hash, not by string, so two strings with the same hash share one
        // group. row_matches still compares the actual text, so an extra candidate only costs a
        // check.
        const std::size_t hash = keyed[k].first;
        // A group always has a count of at least 1, which is why a count of zero marks an empty
        // table entry.
        KeySlot group{hash, static_cast<std::uint32_t>(index.candidates.size()), 0};
        // Rows ascend within one hash: the sort is stable.
        for (; k < keyed.size() && keyed[k].first == hash; ++k, ++group.count) index.candidates.push_back(keyed[k].second);
        // Linear probing; masking with capacity - 1 works only because capacity is a power of two.
        std::size_t j = hash & (capacity - 1);
        while (index.table[j].count) j = (j + 1) & (capacity - 1);
        index.table[j] = group;
        ++distinct;
    }
    // One string for all the keyed rows leaves nothing to skip.
    if (distinct < 2) return;
    // index_ is set only past both thresholds; otherwise it stays empty and first_match scans
    // every row.
    index_ = std::move(index);
}

// Probes from the hash's home entry until it finds a group with the same hash or an empty entry,
// which means no row wants this key; the loop always ends because the table is at most half full.
std::span<const std::uint32_t> Matrix::KeyIndex::rows_for(std::string_view key) const noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(key), mask = table.size() - 1;
    for (std::size_t j = hash & mask;; j = (j + 1) & mask) {
        const KeySlot& slot = table[j];
        if (!slot.count) return {};
        if (slot.hash == hash) return std::span<const std::uint32_t>(candidates).subspan(slot.begin, slot.count);
    }
}

// Returns the first matching row's index, or rows_.size() when no row matches. With an index, only
// rows keyed to the hash of the demand's key string, plus the unkeyed rows, are tried. When the
// key attribute is absent or not a string, only the unkeyed rows are tried.
std::size_t Matrix::first_match(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept {
    if (!index_) {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (row_matches(i, demand, snapshot)) return i;
        return rows_.size();
    }
    std::span<const std::uint32_t> keyed;
    if (const TypedValue* value = snapshot.value(index_->slot))
        if (const auto* text = std::get_if<std::string>(value)) keyed = index_->rows_for(*text);
    // Both lists ascend: walk them as one, in row order.
    const std::span<const std::uint32_t> unkeyed = index_->unkeyed;
    auto k = keyed.begin();
    auto u = unkeyed.begin();
    while (k != keyed.end() || u != unkeyed.end()) {
        // Takes the smaller head of the two lists; they are disjoint, so no row is tried twice.
        // Keyed {2, 7} and unkeyed {0, 5} are tried in the order 0, 2, 5, 7, which keeps the
        // first-match result of the full scan.
        const std::uint32_t i = (u == unkeyed.end() || (k != keyed.end() && *k < *u)) ? *k++ : *u++;
        if (row_matches(i, demand, snapshot)) return i;
    }
    return rows_.size();
}

}  // namespace calvora
