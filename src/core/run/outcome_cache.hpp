// Outcomes kept across the rows of a table. A table's rows differ in a few attributes at a time,
// and a procedure that reads none of the ones that changed gives the outcome it gave before. The
// table layer works out which procedures those are and lays their outcomes out (OutcomeLayout);
// each worker then keeps the outcomes it finds in its own OutcomeCache, which the executor
// consults before running a kept procedure. The cache knows nothing of tables: a row is the
// array of digits that the layout's dependencies index.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"

namespace calvora {

// Which procedures have their outcomes kept, and where each row's outcome of one lives among a
// cache's entries. Immutable once made; every worker reads one layout.
class OutcomeLayout {
public:
    struct Dependency {
        std::uint32_t attribute;       // which digit of a row
        std::uint64_t stride;          // its weight in the procedure's position
        const std::uint32_t* classes;  // class of each value of that digit
    };
    struct Memo {
        std::vector<Dependency> dependencies;
        std::uint64_t size = 1;    // entries: the product of the dependencies' class counts
        std::uint64_t offset = 0;  // where its entries start in a worker's array
    };

    // The memo of the procedure stored at `position` in the VM, or -1.
    std::int32_t memo_at(std::size_t position) const noexcept {
        return position < memo_of_.size() ? memo_of_[position] : -1;
    }
    const Memo& memo(std::int32_t id) const noexcept { return memos_[static_cast<std::size_t>(id)]; }
    std::size_t memo_count() const noexcept { return memos_.size(); }
    std::uint64_t entries() const noexcept { return entries_; }
    // Unique per layout made: a worker's entries belong to one layout.
    std::uint64_t generation() const noexcept { return generation_; }

protected:
    OutcomeLayout() = default;

    std::vector<std::int32_t> memo_of_;  // by VM position
    std::vector<Memo> memos_;
    std::uint64_t entries_ = 0;
    std::uint64_t generation_ = 0;
};

// One worker's kept outcomes. Not shared between threads.
class OutcomeCache {
public:
    // Makes the cache serve `layout` for rows whose digits are read at `digits` (which must stay
    // at that address while the cache is used); outcomes kept for another layout are dropped.
    void bind(const OutcomeLayout& layout, const std::uint32_t* digits);

    std::int32_t memo_at(std::size_t position) const noexcept { return layout_->memo_at(position); }

    struct Entry {
        double value = 0;
        std::uint32_t title = 0;  // index into titles_ (undefined), the error's kind (registry error)
        std::uint8_t kind = 0;    // Kind below; 0: nothing kept yet
        std::uint8_t level = 0;   // the backtracking level the outcome was found at
    };
    enum Kind : std::uint8_t { Empty = 0, Value = 1, Undefined = 2, Signal = 3, RegistryError = 4 };

    // The entry of memo `id` for the current row.
    Entry& entry(std::int32_t id) noexcept {
        const OutcomeLayout::Memo& memo = layout_->memo(id);
        std::uint64_t at = memo.offset;
        for (const OutcomeLayout::Dependency& d : memo.dependencies) at += d.stride * d.classes[digits_[d.attribute]];
        return entries_[at];
    }
    // Memo `id`'s entries, by its position (OutcomeLayout::Memo's dependencies and strides).
    const Entry* entries(std::int32_t id) const noexcept { return entries_.data() + layout_->memo(id).offset; }
    ProcessOutcome outcome(const Entry& entry) const;
    // The title an Undefined entry keeps (none for id 0).
    const Title& title(const Entry& entry) const noexcept { return titles_[entry.title]; }
    void keep(Entry& entry, const ProcessOutcome& outcome, std::uint8_t level);

private:
    const OutcomeLayout* layout_ = nullptr;
    std::uint64_t generation_ = 0;
    const std::uint32_t* digits_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<Title> titles_{Title{}};  // 0: no title
    std::unordered_map<std::string, std::uint32_t> title_ids_;
};

}  // namespace calvora
