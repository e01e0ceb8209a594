// The table plan (effects of each attribute decided once) and the cursor that decodes row numbers
// and rebuilds one demand buffer in place, row after row.
#include "core/tables/table_cursor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/tables/reuse_cache.hpp"
#include "core/tables/row_buffers.hpp"

namespace calvora {

namespace {

// Number over number, the usual case, skips the variant's assignment dispatch.
inline void assign_value(TypedValue& to, const TypedValue& from) {
    const double* number = number_of(from);
    if (Totalized* held = std::get_if<Totalized>(&to); held && number)
        held->item = *number;
    else
        to = from;
}

}  // namespace

TablePlan::TablePlan(TableSeed seed, std::vector<AttrSpec> attrs)
    : seed_(std::move(seed)), attrs_(std::move(attrs)), reuse_(std::make_shared<ReuseCache>()),
      buffers_(std::make_shared<RowBuffers>()),
      layout_(seed_.attrs) {
    choices_.reserve(attrs_.size());
    std::uint64_t size = 1;
    bool overflow = false;
    for (const AttrSpec& attr : attrs_) {
        const std::vector<DomainIndex>& included = choices_.emplace_back(included_domains(attr));
        overflow = overflow || __builtin_mul_overflow(size, included.size(), &size);
    }
    // An attribute without included domains empties the table, however large the others make it.
    const bool empty = std::any_of(choices_.begin(), choices_.end(), [](const auto& c) { return c.empty(); });
    if (empty) size_ = 0;
    else if (!overflow) size_ = size;

    // The effects mirror apply_sample's table, decided once per attribute instead of per row.
    effects_.reserve(attrs_.size());
    std::unordered_map<std::string_view, std::uint32_t> slot_of;
    for (const AttrSpec& attr : attrs_) {
        Effect& effect = effects_.emplace_back();
        switch (attr.owner) {
            case AttrOwner::Demand:
                if (attr.name == "date") effect.kind = Effect::Kind::Date;
                break;
            case AttrOwner::Request:
                if (attr.name == "quantity") effect.kind = Effect::Kind::Quantity;
                break;
            case AttrOwner::Commodity:
                if (attr.name == "start_date") {
                    effect.kind = Effect::Kind::StartDate;
                    break;
                }
                effect.kind = Effect::Kind::Entry;
                auto [it, added] = slot_of.try_emplace(attr.name, static_cast<std::uint32_t>(slots_.size()));
                if (added) slots_.push_back(Slot{attr.name, 0});
                effect.slot = it->second;
                break;
        }
    }
    numbers_.resize(attrs_.size());
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
        if (effects_[i].kind != Effect::Kind::Entry) continue;
        std::vector<double> numbers;
        for (const DomainIndex d : choices_[i]) {
            const std::optional<TypedValue>& sample = attrs_[i].domains[d].sample;
            const double* number = sample ? number_of(*sample) : nullptr;
            if (!number) break;
            numbers.push_back(*number);
        }
        if (numbers.size() == choices_[i].size()) numbers_[i] = std::move(numbers);
    }
    // Entries go in by ascending name, so each lands after the ones before it: no quadratic
    // shifting however many names there are. Positions are only known once all are in.
    std::vector<std::string_view> names;
    names.reserve(slots_.size());
    for (const Slot& slot : slots_) names.push_back(slot.name);
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) layout_.insert_or_assign(std::string(name), TypedValue{});
    for (Slot& slot : slots_) slot.position = static_cast<std::size_t>(layout_.find(slot.name) - layout_.begin());
}

TableCursor::TableCursor(const TablePlan& plan)
    : plan_(&plan),
      digits_(plan.width(), 0),
      date_(plan.seed_.date),
      quantity_(plan.seed_.quantity),
      start_date_(plan.seed_.start_date),
      full_(plan.seed_.date, plan.seed_.quantity, plan.seed_.start_date, plan.layout_),
      removed_(plan.slots_.size(), 0),
      invalid_(plan.width(), 0) {
    if (plan.width() != 0 && !plan.numbers_.back().empty()) {
        last_numbers_ = plan.numbers_.back().data();
        last_slot_ = plan.effects_.back().slot;
        last_entry_ = &(full_.attrs_.begin() + static_cast<std::ptrdiff_t>(plan.slots_[last_slot_].position))->second;
    }
}

void TablePlan::decode(std::uint64_t row, std::span<std::uint32_t> digits) const {
    // Digits from the fastest (last) attribute to the slowest; a remainder means a row past the end.
    std::uint64_t rest = row;
    for (std::size_t i = digits.size(); i-- > 0;) {
        const std::uint64_t radix = choices_[i].size();
        if (radix == 0) throw std::out_of_range("row beyond the table");
        digits[i] = static_cast<std::uint32_t>(rest % radix);
        rest /= radix;
    }
    if (rest != 0) throw std::out_of_range("row beyond the table");
}

void TablePlan::advance(std::span<std::uint32_t> digits, std::size_t rows) const noexcept {
    if (digits.empty()) return;  // the one row of a table without attributes: back at it
    std::size_t i = digits.size() - 1;
    digits[i] += static_cast<std::uint32_t>(rows);
    while (digits[i] == choices_[i].size()) {
        digits[i] = 0;
        if (i == 0) return;  // past the last row: back at row 0
        ++digits[--i];
    }
}

void TableCursor::seek(std::uint64_t row) {
    plan_->decode(row, digits_);
    row_ = row;
    positioned_ = true;
    stale_from_ = 0;
}

void TableCursor::apply_from(std::size_t first) {
    using Kind = TablePlan::Effect::Kind;
    const auto base = full_.attrs_.begin();

    for (std::size_t i = first; i < digits_.size(); ++i) {
        const std::optional<TypedValue>& sample = plan_->attrs_[i].domains[index(i)].sample;
        const TablePlan::Effect effect = plan_->effects_[i];
        bool fits = true;
        switch (effect.kind) {
            case Kind::None:
                break;
            case Kind::Date:
                if (const BareDateTime* value = sample ? std::get_if<BareDateTime>(&*sample) : nullptr)
                    date_ = *value;
                else
                    fits = false;
                break;
            case Kind::Quantity:
                if (const double* value = sample ? number_of(*sample) : nullptr)
                    quantity_ = *value;
                else
                    fits = false;
                break;
            case Kind::StartDate:
                if (!sample)
                    start_date_.reset();
                else if (const BareDateTime* value = std::get_if<BareDateTime>(&*sample))
                    start_date_ = *value;
                else
                    fits = false;
                break;
            case Kind::Entry:
                // Assigning the same alternative reuses the slot's storage: no allocation per row.
                if (removed_[effect.slot] != !sample) {
                    removed_[effect.slot] = !sample;
                    removed_count_ += sample ? -1 : 1;
                }
                if (sample)
                    assign_value((base + static_cast<std::ptrdiff_t>(plan_->slots_[effect.slot].position))->second,
                                 *sample);
                break;
        }
        if (invalid_[i] != !fits) {
            invalid_[i] = !fits;
            invalid_count_ += fits ? -1 : 1;
        }
    }
}

UnitaryDemand& TableCursor::pruned() {
    // Absent samples remove their entries: the pruned map has the same entries but those.
    AttrMap& kept = pruned_.attrs_;
    const AttrMap& full = full_.attrs_;
    if (removed_ != pruned_for_) {
        kept = full;
        std::vector<std::size_t> gaps;
        for (std::size_t s = 0; s < removed_.size(); ++s) {
            if (!removed_[s]) continue;
            kept.erase(plan_->slots_[s].name);
            gaps.push_back(plan_->slots_[s].position);
        }
        std::sort(gaps.begin(), gaps.end());
        // The seed's own entries never change from row to row: only the present slots' are
        // copied again, each to its place past the gaps before it.
        copies_.clear();
        for (std::size_t s = 0; s < removed_.size(); ++s) {
            if (removed_[s]) continue;
            const std::size_t from = plan_->slots_[s].position;
            const auto before = static_cast<std::size_t>(std::lower_bound(gaps.begin(), gaps.end(), from) - gaps.begin());
            copies_.emplace_back(from, from - before);
        }
        pruned_for_ = removed_;
    } else {
        for (const auto& [from, to] : copies_) {
            assign_value((kept.begin() + static_cast<std::ptrdiff_t>(to))->second,
                         (full.begin() + static_cast<std::ptrdiff_t>(from))->second);
        }
    }
    return pruned_;
}

const UnitaryDemand* TableCursor::demand() {
    if (stale_from_ < digits_.size()) {
        // Only the last attribute moved and its samples are all numbers: being the last writer of
        // its entry, it left a number there on the previous row, and only the float changes. The
        // checks keep the general path for anything else.
        Totalized* held = nullptr;
        if (stale_from_ + 1 == digits_.size() && last_numbers_ && !removed_[last_slot_])
            held = std::get_if<Totalized>(last_entry_);
        if (held)
            held->item = last_numbers_[digits_.back()];
        else
            apply_from(stale_from_);
        stale_from_ = digits_.size();
    }
    if (invalid_count_ != 0) return nullptr;
    const BareDateTime start = start_date_.value_or(date_);
    // Out of line, so that the usual row, without absent samples, keeps a frame of its own size.
    UnitaryDemand* demand = removed_count_ != 0 ? &pruned() : &full_;
    demand->date_ = date_;
    demand->quantity_ = quantity_;
    demand->start_date_ = start;
    return demand;
}

SampleError TableCursor::error() {
    demand();
    for (std::size_t i = 0; i < invalid_.size(); ++i) {
        if (!invalid_[i]) continue;
        const std::optional<TypedValue>& sample = plan_->attrs_[i].domains[index(i)].sample;
        switch (plan_->effects_[i].kind) {
            case TablePlan::Effect::Kind::Date: return invalid_sample(sample, "date");
            case TablePlan::Effect::Kind::Quantity: return invalid_sample(sample, "quantity");
            case TablePlan::Effect::Kind::StartDate: return invalid_sample(sample, "start_date");
            case TablePlan::Effect::Kind::None:
            case TablePlan::Effect::Kind::Entry: break;
        }
    }
    return SampleError{};
}

}  // namespace calvora
