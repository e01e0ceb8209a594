// Price tables in the engine: a product's attribute specification, the odometer that enumerates
// its demands in canonical order (first attribute outermost, last fastest), and the building of
// one demand from a seed and one combination of domain indices (table_cursor.hpp builds them
// by row number, in place).
// Plain owned data; no Python anywhere. Enumeration is lazy: only the per-attribute lists of
// included domain indices and one position per attribute are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/values.hpp"

namespace calvora {

// Which part of a demand an attribute belongs to.
enum class AttrOwner : std::uint8_t { Demand = 0, Request = 1, Commodity = 2 };

// Exact, case-sensitive match against "demand", "request" and "commodity".
std::optional<AttrOwner> attr_owner_from_name(std::string_view name) noexcept;
std::string_view attr_owner_name(AttrOwner owner) noexcept;

// One candidate value of an attribute; only included domains take part in tables.
struct DomainSpec {
    bool included = false;
    std::optional<TypedValue> sample;
    bool operator==(const DomainSpec&) const = default;
};

struct AttrSpec {
    AttrOwner owner = AttrOwner::Demand;
    std::string name;
    std::vector<DomainSpec> domains;  // a domain's position here is its domain index
    bool operator==(const AttrSpec&) const = default;
};

// Stored and returned only; table generation does not read columns.
struct ColumnSpec {
    std::vector<std::uint64_t> attrs;
    bool by_value = false;
    bool visible = false;
    bool operator==(const ColumnSpec&) const = default;
};

// A product's table part, without its program: what the engine needs to enumerate its tables.
// The package calls the same thing ProductTable.
struct ProductTable {
    std::vector<AttrSpec> attrs;
    std::vector<std::uint64_t> table_attrs;  // indices into attrs; duplicates and any order kept
    std::vector<ColumnSpec> columns;
};

// The message of the first index (table attributes first, then columns in order) that does not
// name an attribute, or nothing when all are valid.
std::optional<std::string> check_attr_indices(const ProductTable& product);
std::string attr_index_error(std::uint64_t index, std::size_t attr_count);

// Copies of the attributes whose positions are not listed in table_attrs, in product order.
std::vector<AttrSpec> non_table_attrs(const ProductTable& product);

// Domain indices are 32-bit: an attribute has fewer than 2^32 domains.
using DomainIndex = std::uint32_t;
inline constexpr std::size_t kMaxDomains = 0xFFFF'FFFFu;

// The domains of `attr` that tables use (its included ones), as ascending domain indices;
// std::length_error when it has 2^32 domains or more.
std::vector<DomainIndex> included_domains(const AttrSpec& attr);

// Steps the positions current[0 .. position) like an odometer whose wheel i has
// choices[i].size() positions, the wheel just before `position` turning first. False when every
// wheel wrapped around (the positions are then all back to 0). Iterative: any number of wheels.
bool advance(std::span<const std::vector<DomainIndex>> choices, std::span<std::size_t> current,
             std::size_t position) noexcept;

class Odometer {
public:
    Odometer() = default;  // no attributes: one empty combination
    explicit Odometer(std::span<const AttrSpec> attrs);

    // The next combination (one domain index per attribute), or nothing once exhausted, then
    // and on every later call.
    std::optional<std::vector<DomainIndex>> next();
    // As next(), appending the combination to `out` instead of allocating one.
    bool next_into(std::vector<DomainIndex>& out);

    bool done() const noexcept { return done_; }
    std::size_t width() const noexcept { return choices_.size(); }
    // How many combinations are still to come, saturated at UINT64_MAX.
    std::uint64_t remaining() const noexcept;

private:
    std::vector<std::vector<DomainIndex>> choices_;  // included domain indices, ascending
    std::vector<std::size_t> current_;               // current_[i] indexes choices_[i]
    bool done_ = false;
};

// An invalid sample, with its message ("Invalid sample None for attribute 'date'").
struct SampleError {
    std::string message;
    bool operator==(const SampleError&) const = default;
};

// "None", or "Some(" + the value's diagnostic rendering + ")".
std::string render_sample(const std::optional<TypedValue>& sample);
// "Invalid sample <rendered sample> for attribute '<target>'".
SampleError invalid_sample(const std::optional<TypedValue>& sample, std::string_view target);

// Applies one optional sample of `attr` to the demand under construction. `start_date` absent
// means "the demand's final date".
std::optional<SampleError> apply_sample(const AttrSpec& attr, const std::optional<TypedValue>& sample,
                                        BareDateTime& date, double& quantity,
                                        std::optional<BareDateTime>& start_date, AttrMap& attrs);

// The demand of one combination: the seed with the chosen domains' samples applied in attribute
// order. `indices` has one entry per attribute, each below its attribute's number of domains
// (std::out_of_range otherwise). The seed attribute map is copied once; the seed never changes.
std::variant<UnitaryDemand, SampleError> build_demand(const BareDateTime& date, double quantity,
                                                      const BareDateTime& start_date, const AttrMap& seed_attrs,
                                                      std::span<const AttrSpec> attrs,
                                                      std::span<const DomainIndex> indices);

// The seed of one table: a copy of the table's demand with the table attributes applied.
struct TableSeed {
    BareDateTime date;
    double quantity = 1.0;
    BareDateTime start_date;
    AttrMap attrs;
};

}  // namespace calvora
