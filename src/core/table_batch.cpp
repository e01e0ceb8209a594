// Rows are handed out in blocks of 64, so that each block owns whole words of the price bitmap
// and no two workers ever write the same byte. A failed row only stops the rows after it: the
// first failure in table order is always reached, whichever worker reaches it.
#include "core/table_batch.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <stdexcept>

#include <tbb/enumerable_thread_specific.h>

#include "core/parallel.hpp"
#include "core/table_reuse.hpp"

namespace calvora {

namespace {

constexpr std::size_t kBlockRows = 64;

}  // namespace

std::variant<PricedRows, RowFailure> price_table_rows(const VM& vm, ProcedureIndex entry, const TablePlan& plan,
                                                      std::uint64_t first, std::size_t count, bool titles,
                                                      bool reuse) {
    const std::optional<std::uint64_t> size = plan.size();
    if (size && (first > *size || count > *size - first)) throw std::out_of_range("rows beyond the table");

    PricedRows rows;
    rows.first = first;
    rows.count = count;
    const std::size_t width = plan.width();
    std::vector<std::uint32_t*> columns(width);
    rows.indices.reserve(width);
    for (std::size_t a = 0; a < width; ++a) {
        rows.indices.push_back(std::make_shared<ArrowBuffer>(count * sizeof(std::uint32_t), false));
        columns[a] = rows.indices.back()->as<std::uint32_t>();
    }
    rows.prices = std::make_shared<ArrowBuffer>(count * sizeof(double), false);
    const std::size_t blocks = (count + kBlockRows - 1) / kBlockRows;
    rows.priced = std::make_shared<ArrowBuffer>(blocks * sizeof(std::uint64_t), true);
    if (titles) rows.titles.resize(count);

    double* prices = rows.prices->as<double>();
    std::uint64_t* priced = rows.priced->as<std::uint64_t>();
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> failed{kNone};
    std::atomic<std::size_t> undefined{0};
    tbb::enumerable_thread_specific<std::optional<TableCursor>> cursors;
    ReuseCache& cache = plan.reuse();
    const std::shared_ptr<const ReusePlan> structure =
        reuse && count > 0 && table_reuse_enabled() ? cache.plan_for(vm, entry, plan) : nullptr;
    // When the entry's own outcome is kept and every row's demand can be built, a row whose
    // outcome is known needs no demand at all: only its digits pick the kept entry.
    std::int32_t entry_memo = -1;
    if (structure && structure->every_sample_fits())
        if (const Procedure* root = vm.find(entry)) entry_memo = structure->memo_at(vm.position(root));

    parallel_for(tbb::blocked_range<std::size_t>(0, blocks), [&](const tbb::blocked_range<std::size_t>& range) {
        std::optional<TableCursor>& slot = cursors.local();
        if (!slot) slot.emplace(plan);
        TableCursor& cursor = *slot;
        // Borrowed for this share of the rows only: no other share runs on this thread meanwhile.
        struct Borrowed {
            ReuseCache& cache;
            std::unique_ptr<ReuseState> state;
            ~Borrowed() {
                try {
                    if (state) cache.give_back(std::move(state));
                } catch (const std::bad_alloc&) {  // the state is dropped: the next share makes a new one
                }
            }
        } borrowed{cache, structure ? cache.borrow() : nullptr};
        if (structure) borrowed.state->bind(*structure, cursor);
        std::size_t local_undefined = 0;
        for (std::size_t b = range.begin(); b != range.end(); ++b) {
            const std::size_t lo = b * kBlockRows, hi = std::min(count, lo + kBlockRows);
            std::uint64_t word = 0;
            for (std::size_t r = lo; r < hi; ++r) {
                if (r > failed.load(std::memory_order_relaxed)) break;
                cursor.move_to(first + r);
                for (std::size_t a = 0; a < width; ++a) columns[a][r] = cursor.index(a);
                if (entry_memo >= 0) {
                    const ReuseState& state = *borrowed.state;
                    if (const ReuseState::Entry& kept = borrowed.state->entry(entry_memo);
                        (kept.kind == ReuseState::Value || kept.kind == ReuseState::Undefined) && kept.level == 0) {
                        if (kept.kind == ReuseState::Value) {
                            prices[r] = kept.value;
                            word |= std::uint64_t{1} << (r - lo);
                        } else {
                            prices[r] = 0.0;
                            ++local_undefined;
                            if (titles) rows.titles[r] = state.title(kept).text();
                        }
                        continue;
                    }
                }
                const UnitaryDemand* demand = cursor.demand();
                if (!demand) {
                    std::size_t seen = failed.load(std::memory_order_relaxed);
                    while (r < seen && !failed.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {}
                    break;
                }
                ProcessResult result = borrowed.state ? vm.execute(*demand, entry, *borrowed.state)
                                                      : vm.execute(*demand, entry);
                if (result.is_value()) {
                    prices[r] = result.as_value();
                    word |= std::uint64_t{1} << (r - lo);
                } else {
                    prices[r] = 0.0;
                    ++local_undefined;
                    if (titles) rows.titles[r] = std::get<std::optional<std::string>>(std::move(result).map_result());
                }
            }
            priced[b] = word;
        }
        undefined.fetch_add(local_undefined, std::memory_order_relaxed);
    });

    if (const std::size_t r = failed.load(); r != kNone) {
        TableCursor cursor(plan);
        cursor.seek(first + r);
        return RowFailure{first + r, cursor.error()};
    }
    rows.undefined = undefined.load();
    return rows;
}

}  // namespace calvora
