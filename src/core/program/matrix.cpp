// Matrix preparation and row matching: rows are compiled once into snapshot slots and bound
// environments; a match reads each named attribute at most once and finds the first row whose
// conditions all hold. Evaluating that row's result is the executor's part.
#include "core/program/matrix.hpp"

#include "core/program/bit_column.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace calvora {

namespace {

constexpr double kQuantityTolerance = 1e-9;

// Half-open; for doubles a NaN on either side makes it false.
template <class T>
bool in_range(const T& x, const T& lower, const T& upper) noexcept {
    return lower <= x && x < upper;
}

struct Matches {
    const UnitaryDemand& demand;
    AttributeSnapshot& snapshot;
    std::uint32_t slot;

    bool operator()(const MatrixCondition::DemandDateInRange& c) const noexcept {
        return in_range(demand.date(), c.start, c.end);
    }
    bool operator()(const MatrixCondition::DemandDateIs& c) const noexcept { return demand.date() == c.date; }
    bool operator()(const MatrixCondition::StartDateInRange& c) const noexcept {
        return in_range(demand.start_date(), c.start, c.end);
    }
    bool operator()(const MatrixCondition::StartDateIs& c) const noexcept {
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
        return value && in_range(*value, c.lower, c.upper);
    }
    bool operator()(const MatrixCondition::AttributeIs& c) const noexcept {
        const TypedValue* value = snapshot.value(slot);
        return value && *value == c.value;
    }
};

// The string the row's first equality condition on `slot` wants, or nullptr.
const std::string* wanted_string(const MatrixRow& row, std::uint32_t slot) noexcept {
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

// A vector's allocation failing here ends the process as any allocation on the hot path would.
void AttributeSnapshot::spill() noexcept { spilled_.assign(names_.size() - kInline, &kNotRead); }

const TypedValue AttributeSnapshot::kNotRead{};

const TypedValue* AttributeSnapshot::read(std::uint32_t slot) noexcept { return spilled_[slot - kInline] = find(slot); }

const std::string* MatrixCondition::attribute() const noexcept {
    if (const auto* c = std::get_if<AttributeInRange>(&alternative)) return &c->attribute;
    if (const auto* c = std::get_if<AttributeIs>(&alternative)) return &c->attribute;
    return nullptr;
}

bool MatrixCondition::matches(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept {
    return std::visit(Matches{demand, snapshot, slot}, alternative);
}

Matrix::CompiledCondition Matrix::compile(const MatrixCondition& condition, std::uint32_t cell) {
    using Kind = CompiledCondition::Kind;
    CompiledCondition c;
    c.slot = condition.slot;
    c.cell = cell;
    auto& ops = c.operands;
    std::visit(
        [&](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<T, MatrixCondition::DemandDateInRange>) {
                c.kind = Kind::DateInRange, ops.dates = {alt.start, alt.end};
            } else if constexpr (std::is_same_v<T, MatrixCondition::DemandDateIs>) {
                c.kind = Kind::DateIs, ops.dates = {alt.date, alt.date};
            } else if constexpr (std::is_same_v<T, MatrixCondition::StartDateInRange>) {
                c.kind = Kind::StartDateInRange, ops.dates = {alt.start, alt.end};
            } else if constexpr (std::is_same_v<T, MatrixCondition::StartDateIs>) {
                c.kind = Kind::StartDateIs, ops.dates = {alt.date, alt.date};
            } else if constexpr (std::is_same_v<T, MatrixCondition::QuantityInRange>) {
                c.kind = Kind::QuantityInRange, ops.numbers = {alt.min, alt.max};
            } else if constexpr (std::is_same_v<T, MatrixCondition::QuantityIs>) {
                c.kind = Kind::QuantityIs, ops.numbers = {alt.quantity, alt.quantity};
            } else if constexpr (std::is_same_v<T, MatrixCondition::AttributeIs>) {
                // Offsets are 32 bits: past that the condition keeps its general form.
                if (const auto* text = std::get_if<std::string>(&alt.value);
                    text && texts_.size() + text->size() <= std::numeric_limits<std::uint32_t>::max()) {
                    c.kind = Kind::StringIs;
                    ops.text = {static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text->size())};
                    texts_ += *text;
                }
            } else {
                static_assert(std::is_same_v<T, MatrixCondition::AttributeInRange>);
                const double* low = number_of(alt.lower);
                const double* high = number_of(alt.upper);
                if (low && high) c.kind = Kind::NumberInRange, ops.numbers = {*low, *high};
            }
        },
        condition.alternative);
    return c;
}

// Each kind gives exactly what MatrixCondition::matches gives.
bool Matrix::row_matches(std::size_t row, const UnitaryDemand& demand, AttributeSnapshot& snapshot,
                         std::uint32_t from) const noexcept {
    using Kind = CompiledCondition::Kind;
    const CompiledCondition* c = conditions_.data() + row_conditions_[row] + from;
    const CompiledCondition* const end = conditions_.data() + row_conditions_[row + 1];
    for (; c != end; ++c) {
        const auto& ops = c->operands;
        bool holds = false;
        switch (c->kind) {
            case Kind::DateInRange: holds = in_range(demand.date(), ops.dates.from, ops.dates.to); break;
            case Kind::DateIs: holds = demand.date() == ops.dates.from; break;
            case Kind::StartDateInRange: holds = in_range(demand.start_date(), ops.dates.from, ops.dates.to); break;
            case Kind::StartDateIs: holds = demand.start_date() == ops.dates.from; break;
            case Kind::QuantityInRange: holds = in_range(demand.quantity(), ops.numbers.low, ops.numbers.high); break;
            case Kind::QuantityIs:
                holds = std::fabs(ops.numbers.low - demand.quantity()) < kQuantityTolerance;
                break;
            case Kind::StringIs: {
                const TypedValue* value = snapshot.value(c->slot);
                const std::string* text = value ? std::get_if<std::string>(value) : nullptr;
                holds = text && same_text(*text, std::string_view(texts_).substr(ops.text.begin, ops.text.size));
                break;
            }
            case Kind::NumberInRange: {
                // The typed order: a number between number bounds by the NaN-tolerant rule; any
                // other type sorts after every number, so past the upper bound.
                const TypedValue* value = snapshot.value(c->slot);
                const double* x = value ? number_of(*value) : nullptr;
                holds = x && Totalized(ops.numbers.low) <= Totalized(*x) && Totalized(*x) < Totalized(ops.numbers.high);
                break;
            }
            case Kind::Other:
                holds = std::get<MatrixCondition>(rows_[row].cells[c->cell].alternative).matches(demand, snapshot);
                break;
        }
        if (!holds) return false;
    }
    return true;
}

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
                    condition->slot = static_cast<std::uint32_t>(it - attributes_.begin());
                    if (it == attributes_.end()) attributes_.push_back(*name);
                }
                conditions_.push_back(compile(*condition, static_cast<std::uint32_t>(&cell - row.cells.data())));
            } else if (const auto* variable = std::get_if<MatrixCell::Variable>(&cell.alternative)) {
                envs.variables.set(variable->name, variable->value);
            } else {
                const auto& fallback = std::get<MatrixCell::Default>(cell.alternative);
                envs.defaults.set(fallback.name, fallback.value);
            }
        }
    }
    row_conditions_.push_back(static_cast<std::uint32_t>(conditions_.size()));
    build_bit_index();
    if (!bits_) build_key_index();
}

struct Matrix::BitIndex {
    std::uint64_t all = 0;      // a bit per row
    std::uint64_t checked = 0;  // rows with a condition outside the columns: tried in full
    std::optional<BitColumn<BareDateTime>> date, start_date;
    std::optional<BitColumn<double>> quantity;
    std::vector<BitColumn<double>> numbers;
    // An attribute wanted as a string: an open-addressing table of the strings wanted.
    struct Strings {
        struct Entry {
            std::uint32_t hash = 0, begin = 0, size = 0;
            bool used = false;
            std::uint64_t mask = 0;
        };
        std::uint32_t slot = 0;
        std::uint64_t free = 0;
        std::vector<Entry> table;
        std::string texts;
        std::uint64_t mask(std::string_view key) const noexcept {
            const std::uint32_t h = key_hash(key);
            const std::size_t wrap = table.size() - 1;
            for (std::size_t j = h & wrap;; j = (j + 1) & wrap) {
                const Entry& e = table[j];
                if (!e.used) return free;
                if (e.hash == h && same_text(key, std::string_view(texts).substr(e.begin, e.size))) return e.mask;
            }
        }
    };
    std::vector<Strings> strings;
};

void Matrix::build_bit_index() {
    using Kind = CompiledCondition::Kind;
    if (rows_.empty() || rows_.size() > 64) return;
    auto index = std::make_shared<BitIndex>();
    index->all = rows_.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows_.size()) - 1;
    using DateCondition = BitColumn<BareDateTime>::Condition;
    using NumberCondition = BitColumn<double>::Condition;
    const auto column_of = [](auto& columns, std::uint32_t slot) -> auto& {
        for (auto& column : columns)
            if (column.slot == slot) return column;
        columns.emplace_back().slot = slot;
        return columns.back();
    };
    // Each row's string conditions by column, as (slot, text): equal rows of a column share a mask.
    std::vector<std::vector<std::pair<std::uint32_t, std::string_view>>> wanted(rows_.size());
    bool indexed = false;
    for (std::uint32_t row = 0; row < rows_.size(); ++row) {
        for (std::uint32_t i = row_conditions_[row]; i < row_conditions_[row + 1]; ++i) {
            const CompiledCondition& c = conditions_[i];
            const auto& ops = c.operands;
            switch (c.kind) {
            case Kind::DateInRange:
            case Kind::DateIs:
            case Kind::StartDateInRange:
            case Kind::StartDateIs: {
                const bool point = c.kind == Kind::DateIs || c.kind == Kind::StartDateIs;
                auto& column = c.kind == Kind::DateInRange || c.kind == Kind::DateIs ? index->date : index->start_date;
                if (!column) column.emplace();
                column->conditions.push_back(DateCondition{row, false, true, true, point, ops.dates.from, ops.dates.to});
                break;
            }
            case Kind::QuantityInRange: {
                // Plain IEEE comparisons: a NaN bound fails every quantity.
                const double low = ops.numbers.low, high = ops.numbers.high;
                if (!index->quantity) index->quantity.emplace();
                index->quantity->conditions.push_back(
                    NumberCondition{row, std::isnan(low) || std::isnan(high), true, true, false, low, high});
                break;
            }
            case Kind::NumberInRange: {
                // The typed order takes a NaN as equal to any number: a NaN lower bound admits every
                // number, a NaN upper bound none.
                const double low = ops.numbers.low, high = ops.numbers.high;
                column_of(index->numbers, c.slot)
                    .conditions.push_back(NumberCondition{row, std::isnan(high), !std::isnan(low), true, false, low, high});
                break;
            }
            case Kind::StringIs:
                column_of(index->strings, c.slot);
                wanted[row].emplace_back(c.slot, std::string_view(texts_).substr(ops.text.begin, ops.text.size));
                break;
            case Kind::QuantityIs:
            case Kind::Other:
                index->checked |= std::uint64_t{1} << row;
                continue;
            }
            indexed = true;
        }
    }
    if (!indexed) return;
    if (index->date) index->date->build(index->all);
    if (index->start_date) index->start_date->build(index->all);
    if (index->quantity) index->quantity->build(index->all);
    for (BitColumn<double>& column : index->numbers) column.build(index->all);
    for (BitIndex::Strings& column : index->strings) {
        // The distinct strings of the column, then for each the rows whose every string
        // condition there wants it.
        std::vector<std::string_view> keys;
        column.free = index->all;
        for (std::uint32_t row = 0; row < rows_.size(); ++row)
            for (const auto& [slot, text] : wanted[row])
                if (slot == column.slot) {
                    column.free &= ~(std::uint64_t{1} << row);
                    if (std::find(keys.begin(), keys.end(), text) == keys.end()) keys.push_back(text);
                }
        std::size_t capacity = 4;
        while (capacity < 2 * keys.size()) capacity *= 2;
        column.table.resize(capacity);
        for (const std::string_view key : keys) {
            std::uint64_t mask = column.free;
            for (std::uint32_t row = 0; row < rows_.size(); ++row) {
                bool all_want = false;
                for (const auto& [slot, text] : wanted[row])
                    if (slot == column.slot) {
                        all_want = text == key;
                        if (!all_want) break;
                    }
                if (all_want) mask |= std::uint64_t{1} << row;
            }
            const std::uint32_t h = key_hash(key);
            std::size_t j = h & (capacity - 1);
            while (column.table[j].used) j = (j + 1) & (capacity - 1);
            column.table[j] = BitIndex::Strings::Entry{h, static_cast<std::uint32_t>(column.texts.size()),
                                                      static_cast<std::uint32_t>(key.size()), true, mask};
            column.texts += key;
        }
    }
    bits_ = std::move(index);
}

void Matrix::build_key_index() {
    if (rows_.size() < kIndexMinRows) return;
    // The key: the attribute that the most rows want a string of.
    std::vector<std::size_t> keyed_rows(attributes_.size(), 0);
    for (const MatrixRow& row : rows_)
        for (std::uint32_t slot = 0; slot < attributes_.size(); ++slot) keyed_rows[slot] += wanted_string(row, slot) != nullptr;
    const auto best = std::max_element(keyed_rows.begin(), keyed_rows.end());
    // Worth it when at most half of the rows are left for every demand to try.
    if (best == keyed_rows.end() || *best * 2 < rows_.size()) return;
    KeyIndex index;
    index.slot = static_cast<std::uint32_t>(best - keyed_rows.begin());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (hash, row), then sorted by hash
    std::vector<const std::string*> wanted(rows_.size(), nullptr);
    for (std::uint32_t i = 0; i < rows_.size(); ++i) {
        if (const std::string* text = wanted_string(rows_[i], index.slot)) {
            keyed.emplace_back(key_hash(*text), i);
            wanted[i] = text;
            put_key_first(i, index.slot);
        } else {
            index.unkeyed.push_back(i);
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    std::size_t groups = 0;
    for (std::size_t k = 0; k < keyed.size(); ++k) groups += k == 0 || keyed[k].first != keyed[k - 1].first;
    // One string for all the keyed rows leaves nothing to skip.
    if (groups < 2) return;
    // At most three quarters full: a look-up still ends within a slot or two, which share a cache
    // line more often than not, and a smaller table stays in the cache for longer.
    std::size_t capacity = 16;
    while (capacity * 3 < groups * 4) capacity *= 2;
    index.table.resize(capacity);
    index.uniform.resize(capacity, 0);
    index.candidates.reserve(keyed.size());
    for (std::size_t k = 0; k < keyed.size();) {
        const std::uint32_t hash = keyed[k].first;
        KeySlot group;
        group.hash = hash;
        group.begin = static_cast<std::uint32_t>(index.candidates.size());
        group.first = keyed[k].second;
        // Rows ascend within one hash: the sort is stable.
        for (; k < keyed.size() && keyed[k].first == hash; ++k, ++group.count) index.candidates.push_back(keyed[k].second);
        // The first row's key goes into the slot when that key is all the row asks for.
        const std::uint32_t row = group.first;
        if (row_conditions_[row + 1] - row_conditions_[row] == 1) {
            const std::string& text = *wanted_string(rows_[row], index.slot);
            if (text.size() <= KeySlot::kKeyBytes) {
                group.key_size = static_cast<std::uint8_t>(text.size());
                std::copy(text.begin(), text.end(), group.key);
            }
        }
        std::size_t j = hash & (capacity - 1);
        while (index.table[j].count) j = (j + 1) & (capacity - 1);
        index.table[j] = group;
        // Only when the key condition became a StringIs: its text is what the demand's key is
        // compared with.
        bool uniform = conditions_[row_conditions_[row]].kind == CompiledCondition::Kind::StringIs;
        for (std::uint32_t c = group.begin; uniform && c < group.begin + group.count; ++c)
            uniform = *wanted[index.candidates[c]] == *wanted[row];
        index.uniform[j] = uniform;
    }
    index_ = std::move(index);
}

void Matrix::put_key_first(std::uint32_t row, std::uint32_t slot) noexcept {
    const std::string* text = wanted_string(rows_[row], slot);
    for (std::uint32_t c = row_conditions_[row]; c < row_conditions_[row + 1]; ++c) {
        const MatrixCell& cell = rows_[row].cells[conditions_[c].cell];
        const auto& condition = std::get<MatrixCondition>(cell.alternative);
        const auto* is = std::get_if<MatrixCondition::AttributeIs>(&condition.alternative);
        if (is && std::get_if<std::string>(&is->value) == text) {
            std::swap(conditions_[row_conditions_[row]], conditions_[c]);
            return;
        }
    }
}

// Keys are short (an article number, a zone): eight bytes at a time, each word mixed in by a
// multiplication and a shift, costs a fraction of the library's string hash on them. The low bits,
// which pick the slot, depend on every byte.
std::uint32_t Matrix::key_hash(std::string_view key) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    const char* p = key.data();
    std::size_t n = key.size();
    const auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        mix(word);
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    mix(tail);
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

const Matrix::KeySlot* Matrix::KeyIndex::find(std::string_view key) const noexcept {
    const std::uint32_t h = key_hash(key);
    const std::size_t mask = table.size() - 1;
    for (std::size_t j = h & mask;; j = (j + 1) & mask) {
        const KeySlot& slot = table[j];
        if (!slot.count) return nullptr;
        if (slot.hash == h) return &slot;
    }
}

std::size_t Matrix::first_match(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept {
    if (const BitIndex* bits = bits_.get()) {
        std::uint64_t rows = bits->all;
        // The strings first: they rule out the most rows, and an empty mask reads nothing more.
        for (const BitIndex::Strings& column : bits->strings) {
            const TypedValue* value = snapshot.value(column.slot);
            const std::string* text = value ? std::get_if<std::string>(value) : nullptr;
            rows &= text ? column.mask(*text) : column.free;
            if (!rows) return rows_.size();
        }
        for (const BitColumn<double>& column : bits->numbers) {
            const TypedValue* value = snapshot.value(column.slot);
            const double* x = value ? number_of(*value) : nullptr;
            // A NaN is equal to any bound in the typed order, so never below an upper one.
            rows &= x && !std::isnan(*x) ? column.mask(*x) : column.free;
            if (!rows) return rows_.size();
        }
        if (bits->quantity) {
            const double q = demand.quantity();
            rows &= std::isnan(q) ? bits->quantity->free : bits->quantity->mask(q);
        }
        if (bits->start_date) rows &= bits->start_date->mask(demand.start_date());
        if (bits->date) rows &= bits->date->mask(demand.date());
        for (; rows; rows &= rows - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(rows));
            if (!(bits->checked >> i & 1) || row_matches(i, demand, snapshot)) return i;
        }
        return rows_.size();
    }
    if (!index_) {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (row_matches(i, demand, snapshot)) return i;
        return rows_.size();
    }
    const KeySlot* hit = nullptr;
    std::string_view key;
    if (const TypedValue* value = snapshot.value(index_->slot))
        if (const auto* text = std::get_if<std::string>(value)) key = *text, hit = index_->find(key);
    // The first keyed condition each candidate row is tried from: 1 once its key is known to hold.
    std::uint32_t from = 0;
    const auto holds = [&](std::uint32_t i) {
        if (i == hit->first && hit->key_size != KeySlot::kNoKey) return from != 0 || same_text(key, hit->first_key());
        return row_matches(i, demand, snapshot, from);
    };
    const std::span<const std::uint32_t> unkeyed = index_->unkeyed;
    std::span<const std::uint32_t> keyed;
    if (hit) {
        // The executor reads the row's result next: start fetching it while the key is compared.
        const MatrixRow& row = rows_[hit->first];
        __builtin_prefetch(&row.result);
        __builtin_prefetch(reinterpret_cast<const char*>(&row + 1) - 1);
    }
    if (hit && hit->count > 1 && index_->uniform[static_cast<std::size_t>(hit - index_->table.data())]) {
        // Every candidate wants the first one's string: one comparison decides their key
        // conditions, and only their other conditions are tried. The slot's own bytes answer it
        // when they are there, without touching the rows.
        bool wanted = false;
        if (hit->key_size != KeySlot::kNoKey) {
            wanted = same_text(key, hit->first_key());
        } else {
            const CompiledCondition& condition = conditions_[row_conditions_[hit->first]];
            wanted = same_text(key, std::string_view(texts_).substr(condition.operands.text.begin,
                                                                     condition.operands.text.size));
        }
        // The first row holds at once when its key is all it asks.
        if (wanted) from = 1;
        else hit = nullptr;  // no keyed row wants this key
    }
    if (hit) {
        // The common case: one row for this key and no other row to try.
        if (hit->count == 1 && unkeyed.empty()) return holds(hit->first) ? hit->first : rows_.size();
        keyed = hit->count == 1 ? std::span<const std::uint32_t>(&hit->first, 1)
                                : std::span<const std::uint32_t>(index_->candidates).subspan(hit->begin, hit->count);
    }
    // Both lists ascend: walk them as one, in row order.
    auto k = keyed.begin();
    auto u = unkeyed.begin();
    while (k != keyed.end() || u != unkeyed.end()) {
        const bool from_keyed = u == unkeyed.end() || (k != keyed.end() && *k < *u);
        const std::uint32_t i = from_keyed ? *k++ : *u++;
        if (from_keyed ? holds(i) : row_matches(i, demand, snapshot)) return i;
    }
    return rows_.size();
}

}  // namespace calvora
