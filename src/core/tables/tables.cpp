// Table specification checks, the odometer and sample application. build_demand is the plain
// form of building a row's demand; TableCursor (table_cursor.hpp) is the one table generation
// uses, and is tested against it.
#include "core/tables/tables.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace calvora {

namespace {

// The ceiling that both helpers return on overflow, so remaining() reports a huge count as
// UINT64_MAX instead of a wrapped small number.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

}  // namespace

SampleError invalid_sample(const std::optional<TypedValue>& sample, std::string_view target) {
    std::string message = "Invalid sample ";
    message += render_sample(sample);
    message += " for attribute '";
    message += target;
    message += '\'';
    return SampleError{std::move(message)};
}

std::optional<AttrOwner> attr_owner_from_name(std::string_view name) noexcept {
    if (name == "demand") return AttrOwner::Demand;
    if (name == "request") return AttrOwner::Request;
    if (name == "commodity") return AttrOwner::Commodity;
    return std::nullopt;
}

// Each of the three enumerators returns in the switch; the fallback below is reached only by a
// value outside them.
std::string_view attr_owner_name(AttrOwner owner) noexcept {
    switch (owner) {
        case AttrOwner::Demand: return "demand";
        case AttrOwner::Request: return "request";
        case AttrOwner::Commodity: return "commodity";
    }
    return "demand";
}

std::string attr_index_error(std::uint64_t index, std::size_t attr_count) {
    return "Attribute index " + std::to_string(index) + " out of range (" + std::to_string(attr_count) +
           " attributes)";
}

// Table attributes are scanned before columns, and the first bad index ends the scan, so later bad
// indices go unreported.
std::optional<std::string> check_attr_indices(const ProductTable& product) {
    const std::size_t count = product.attrs.size();
    for (std::uint64_t i : product.table_attrs)
        if (i >= count) return attr_index_error(i, count);
    for (const ColumnSpec& column : product.columns)
        for (std::uint64_t i : column.attrs)
            if (i >= count) return attr_index_error(i, count);
    return std::nullopt;
}

std::vector<AttrSpec> non_table_attrs(const ProductTable& product) {
    std::vector<bool> is_table(product.attrs.size(), false);
    // Out-of-range indices are skipped rather than thrown here, and a duplicated index marks the
    // same slot twice, so each attribute is left out at most once.
    for (std::uint64_t i : product.table_attrs)
        if (i < is_table.size()) is_table[i] = true;
    std::vector<AttrSpec> out;
    for (std::size_t i = 0; i < product.attrs.size(); ++i)
        if (!is_table[i]) out.push_back(product.attrs[i]);
    return out;
}

// Example with wheel sizes {2, 3}, current {0, 2} and position 2: wheel 1 goes to 3, which is not
// below 3, so it resets to 0; wheel 0 goes to 1, which is below 2, so the result is true with
// current {1, 0}.
bool advance(std::span<const std::vector<DomainIndex>> choices, std::span<std::size_t> current,
             std::size_t position) noexcept {
    // The carry walks towards the first wheel; a loop rather than a call per carried wheel.
    while (position > 0) {
        const std::size_t i = position - 1;
        if (++current[i] < choices[i].size()) return true;
        current[i] = 0;
        position = i;
    }
    return false;
}

std::vector<DomainIndex> included_domains(const AttrSpec& attr) {
    // The size is checked before any index is cast to 32 bits, so the static_cast below never
    // truncates.
    if (attr.domains.size() > kMaxDomains) throw std::length_error("too many domains for one attribute");
    std::vector<DomainIndex> included;
    for (std::size_t d = 0; d < attr.domains.size(); ++d)
        if (attr.domains[d].included) included.push_back(static_cast<DomainIndex>(d));
    return included;
}

Odometer::Odometer(std::span<const AttrSpec> attrs) {
    choices_.reserve(attrs.size());
    // An attribute with no included domain empties the whole product, so the odometer is done
    // before its first combination; choices_ still gets one entry per attribute, so width() stays
    // the attribute count.
    for (const AttrSpec& attr : attrs)
        if (choices_.emplace_back(included_domains(attr)).empty()) done_ = true;
    // With zero attributes nothing is done, and next_into yields one empty combination; advance
    // with position 0 then returns false.
    current_.assign(choices_.size(), 0);
}

bool Odometer::next_into(std::vector<DomainIndex>& out) {
    if (done_) return false;
    // The combination is read before stepping, so the first call yields each attribute's first
    // included domain.
    for (std::size_t i = 0; i < choices_.size(); ++i) out.push_back(choices_[i][current_[i]]);
    // advance reports false only after wrapping from the last combination, which has just been
    // emitted.
    done_ = !advance(choices_, current_, choices_.size());
    return true;
}

std::optional<std::vector<DomainIndex>> Odometer::next() {
    std::vector<DomainIndex> combination;
    combination.reserve(choices_.size());
    if (!next_into(combination)) return std::nullopt;
    return combination;
}

std::uint64_t Odometer::remaining() const noexcept {
    if (done_) return 0;
    // Sum over the wheels of (positions still ahead on wheel i) x (combinations per step of
    // wheel i), plus the current combination. A wheel with nothing ahead adds nothing, even
    // when the count per step is past 64 bits.
    std::uint64_t total = 1, per_step = 1;
    // Example with sizes {2, 3} and current {0, 1}: wheel 1 has 1 ahead, so total = 1 + 1×1 = 2
    // and per_step = 3; wheel 0 has 1 ahead, so total = 2 + 1×3 = 5. That counts (0,1), (0,2),
    // (1,0), (1,1) and (1,2).
    for (std::size_t i = choices_.size(); i-- > 0;) {
        // While not done, every wheel is non-empty and current_[i] stays below its size, so this
        // never underflows.
        const std::uint64_t ahead = choices_[i].size() - 1 - current_[i];
        if (ahead != 0) total = saturating_add(total, saturating_mul(ahead, per_step));
        per_step = saturating_mul(per_step, choices_[i].size());
    }
    return total;
}

std::string render_sample(const std::optional<TypedValue>& sample) {
    if (!sample) return "None";
    return "Some(" + debug_string(*sample) + ")";
}

std::optional<SampleError> apply_sample(const AttrSpec& attr, const std::optional<TypedValue>& sample,
                                        BareDateTime& date, double& quantity,
                                        std::optional<BareDateTime>& start_date, AttrMap& attrs) {
    switch (attr.owner) {
        case AttrOwner::Demand:
            // A demand-owned attribute other than "date" is ignored without error; for "date", an
            // absent or non-date sample is refused.
            if (attr.name != "date") return std::nullopt;
            if (const BareDateTime* value = sample ? std::get_if<BareDateTime>(&*sample) : nullptr) {
                date = *value;
                return std::nullopt;
            }
            return invalid_sample(sample, "date");
        case AttrOwner::Request:
            if (attr.name != "quantity") return std::nullopt;
            // A sample for which number_of gives no number, or an absent sample, is refused.
            if (const double* value = sample ? number_of(*sample) : nullptr) {
                quantity = *value;
                return std::nullopt;
            }
            return invalid_sample(sample, "quantity");
        case AttrOwner::Commodity:
            if (attr.name == "start_date") {
                // An absent start_date sample clears any earlier one instead of being an error.
                if (!sample) {
                    start_date.reset();
                    return std::nullopt;
                }
                if (const BareDateTime* value = std::get_if<BareDateTime>(&*sample)) {
                    start_date = *value;
                    return std::nullopt;
                }
                return invalid_sample(sample, "start_date");
            }
            // Attributes are applied in order, so a later attribute with the same name overwrites
            // an earlier value; an absent sample erases the entry.
            if (sample) {
                if (auto it = attrs.find(attr.name); it != attrs.end())
                    it->second = *sample;
                else
                    attrs.emplace(attr.name, *sample);
            } else {
                attrs.erase(attr.name);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::variant<UnitaryDemand, SampleError> build_demand(const BareDateTime& date, double quantity,
                                                      const BareDateTime& start_date, const AttrMap& seed_attrs,
                                                      std::span<const AttrSpec> attrs,
                                                      std::span<const DomainIndex> indices) {
    // The length is checked before any work. domains.at below throws std::out_of_range for an
    // index past the attribute's domains.
    if (indices.size() != attrs.size()) throw std::out_of_range("a combination must name one domain per attribute");
    BareDateTime demand_date = date;
    double demand_quantity = quantity;
    std::optional<BareDateTime> demand_start = start_date;
    // Working copies keep the caller's seed unchanged across calls.
    AttrMap demand_attrs = seed_attrs;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        const AttrSpec& attr = attrs[i];
        // The first refused sample stops the build, and later attributes are not applied.
        if (auto error = apply_sample(attr, attr.domains.at(indices[i]).sample, demand_date, demand_quantity,
                                      demand_start, demand_attrs))
            return *std::move(error);
    }
    // An unset start date is resolved only after all samples are applied, so it takes the final
    // date even when a date attribute comes last.
    return UnitaryDemand(demand_date, demand_quantity, demand_start.value_or(demand_date), std::move(demand_attrs));
}

}  // namespace calvora
