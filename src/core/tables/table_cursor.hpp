// Random access into a product's table. Row k's combination is the mixed-radix decode of k (the
// last attribute is the fastest digit), so any row range costs only its own rows. A TablePlan is
// worked out once per table and read by every worker; each worker walks its rows with its own
// TableCursor, which keeps one demand buffer and re-applies only the attributes that changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/demand.hpp"
#include "core/tables/tables.hpp"

namespace calvora {

// One table: the seed, the varying attributes and what applying each of their samples does.
// Immutable once built: any number of cursors (and threads) read one plan at once.
class ReuseCache;
class RowBuffers;

class TablePlan {
public:
    // `attrs` are the product's non-table attributes in canonical order. std::length_error when an
    // attribute has 2^32 domains or more.
    TablePlan(TableSeed seed, std::vector<AttrSpec> attrs);

    std::size_t width() const noexcept { return attrs_.size(); }
    const std::vector<AttrSpec>& attrs() const noexcept { return attrs_; }
    // Included domain indices of attribute i, ascending: the digits of row numbers in that place.
    std::span<const DomainIndex> choices(std::size_t i) const noexcept { return choices_[i]; }
    // The number of rows: the product of the numbers of included domains (1 with no attribute),
    // or nothing when it does not fit 64 bits.
    std::optional<std::uint64_t> size() const noexcept { return size_; }
    // Row `row`'s digits into `digits` (width() of them; digit i indexes choices(i), the last
    // attribute is the fastest); std::out_of_range past the table's end.
    void decode(std::uint64_t row, std::span<std::uint32_t> digits) const;
    // Moves `digits` on by `rows` rows, all along the fastest attribute without passing its end,
    // carrying into the slower ones; past the last row, back at row 0.
    void advance(std::span<std::uint32_t> digits, std::size_t rows) const noexcept;
    // What pricing this table with one program or another found reusable (reuse_cache.hpp);
    // shared by copies of the plan, which have the same rows.
    ReuseCache& reuse() const noexcept { return *reuse_; }
    // Column buffers of earlier batches, for the next ones (row_buffers.hpp); shared by copies.
    RowBuffers& buffers() const noexcept { return *buffers_; }

private:
    friend class TableCursor;
    friend class ReusePlan;

    // What applying a sample of one attribute does; `slot` indexes slots_.
    struct Effect {
        enum class Kind : std::uint8_t { None, Date, Quantity, StartDate, Entry };
        Kind kind = Kind::None;
        std::uint32_t slot = 0;
    };
    // One attribute-map name written by Commodity samples, and its position in layout_.
    struct Slot {
        std::string name;
        std::size_t position = 0;
    };

    TableSeed seed_;
    std::vector<AttrSpec> attrs_;
    std::vector<std::vector<DomainIndex>> choices_;
    std::optional<std::uint64_t> size_;
    std::vector<Effect> effects_;  // one per attribute
    std::vector<Slot> slots_;      // distinct names, in order of first appearance
    // Per attribute, when it writes an entry and every included sample is a number: those numbers
    // by digit. Moving along such an attribute alone (a table's fastest one, as a rule) writes one
    // float into its entry; empty for every other attribute.
    std::vector<std::vector<double>> numbers_;
    std::shared_ptr<ReuseCache> reuse_;
    std::shared_ptr<RowBuffers> buffers_;
    // The seed's map plus an entry for every slot name. Every row writes or removes each slot
    // entry, so the values held there at first are never seen.
    AttrMap layout_;
};

// One worker's position in a table and its demand buffer. Not shared between threads; the plan
// must outlive it. After seek() or step() the current row's demand is built on demand(); only the
// attributes from the first one whose domain changed onwards are applied again, which gives the
// same demand as applying all of them: each attribute always writes the same target, and the
// later writer of a target wins either way.
class TableCursor {
public:
    explicit TableCursor(const TablePlan& plan);
    // It points into its own demand buffer.
    TableCursor(const TableCursor&) = delete;
    TableCursor& operator=(const TableCursor&) = delete;

    // Moves to `row`, which must be below the plan's size (std::out_of_range otherwise).
    void seek(std::uint64_t row);
    // Moves to the next row; at the last row it wraps around to row 0. TablePlan::advance by one
    // row, written out here so that it inlines: one call a row.
    void step() noexcept {
        std::size_t i = digits_.size();
        while (i-- > 0) {
            if (++digits_[i] < plan_->choices_[i].size()) break;
            digits_[i] = 0;
        }
        // i wrapped to SIZE_MAX when every digit carried: all of them changed, back at row 0.
        const bool wrapped = i == static_cast<std::size_t>(-1);
        stale_from_ = std::min(stale_from_, wrapped ? 0 : i);
        row_ = wrapped ? 0 : row_ + 1;
    }
    // Moves to `row` by stepping when it is the next one, by seeking otherwise.
    void move_to(std::uint64_t row) {
        if (positioned_ && row == row_ + 1 && row != 0)
            step();
        else if (!positioned_ || row != row_)
            seek(row);
    }
    std::uint64_t row() const noexcept { return row_; }

    // The current row's domain index of attribute i (a position in its full domain list).
    DomainIndex index(std::size_t i) const noexcept { return plan_->choices_[i][digits_[i]]; }
    // The current row's digits: digit i indexes choices(i). Stays at one address while the cursor lives.
    std::span<const std::uint32_t> digits() const noexcept { return digits_; }
    // The current row's demand (valid until the cursor moves), or nullptr when one of its samples
    // does not fit its attribute; error() then says which.
    const UnitaryDemand* demand();
    // The message build_demand gives for the current row: its first invalid sample in attribute order.
    // Only meaningful when demand() returned nullptr.
    SampleError error();

private:
    void apply_from(std::size_t first);
    // pruned_ brought up to date with full_ for this row's absent samples.
    [[gnu::noinline]] UnitaryDemand& pruned();

    const TablePlan* plan_;
    std::vector<std::uint32_t> digits_;  // digits_[i] indexes plan_->choices_[i]
    std::uint64_t row_ = 0;
    bool positioned_ = false;
    std::size_t stale_from_ = 0;  // attributes from here on are not applied to the buffer yet

    BareDateTime date_;
    double quantity_ = 1.0;
    std::optional<BareDateTime> start_date_;
    // The current row's demand, rewritten in place: its attributes are the plan's layout with
    // this row's samples in the slots.
    UnitaryDemand full_;
    std::vector<char> removed_;   // per slot: this row's sample is absent, so the entry goes
    std::size_t removed_count_ = 0;  // of removed_'s slots set
    std::vector<char> invalid_;   // per attribute: this row's sample does not fit
    std::size_t invalid_count_ = 0;
    // Rows with absent samples: full_ without their entries. Its map is rebuilt only when the set
    // of absent slots changes; otherwise its values are assigned in place, row after row.
    UnitaryDemand pruned_;
    std::vector<char> pruned_for_;    // the removed_ that pruned_ was built for
    // The present slots' entries: (position in full_'s map, position in pruned_'s).
    std::vector<std::pair<std::size_t, std::size_t>> copies_;
    // The last attribute's TablePlan::numbers_ when it has them, its slot and its entry in full_.
    const double* last_numbers_ = nullptr;
    std::uint32_t last_slot_ = 0;
    TypedValue* last_entry_ = nullptr;
};

}  // namespace calvora
