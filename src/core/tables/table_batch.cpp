// Rows are handed out in blocks of 64, so that each block owns whole words of the price bitmap
// and no two workers ever write the same byte. A failed row only stops the rows after it: the
// first failure in table order is always reached, whichever worker reaches it.
// Within a block, rows go by runs of the fastest attribute: along a run every other digit stays
// put, so their index columns are filled with one value each, the fastest one's is a copy of its
// included domains, and a kept entry outcome is found from one position per run plus the fastest
// digit's class.
#include "core/tables/table_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <tbb/enumerable_thread_specific.h>

#include "core/base/parallel.hpp"
#include "core/run/compiled_program.hpp"
#include "core/tables/table_reuse.hpp"

namespace calvora {

namespace {

constexpr std::size_t kBlockRows = 64;

// Copies kept values into out[k], out[k + 1], ... as long as the rows' entries hold one found at
// level 0, setting their bits; returns the first row from k on whose entry does not, or `along`.
// Row i's entry is kept[stride * classes[i]], or kept[0] for every row without `classes`.
std::size_t copy_values(const OutcomeCache::Entry* kept, const std::uint32_t* classes, std::uint64_t stride,
                        std::size_t k, std::size_t along, double* __restrict out, std::uint64_t& bits) noexcept {
    const auto value = [](const OutcomeCache::Entry& e) { return e.kind == OutcomeCache::Value && e.level == 0; };
    std::uint64_t found = 0;
    if (!classes) {
        if (k == along || !value(*kept)) return k;
        for (std::size_t i = k; i < along; ++i) out[i] = kept->value;
        bits |= (along - k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (along - k)) - 1)) << k;
        return along;
    }
    for (; k < along; ++k) {
        const OutcomeCache::Entry& e = kept[stride * classes[k]];
        if (!value(e)) break;
        out[k] = e.value;
        found |= std::uint64_t{1} << k;
    }
    bits |= found;
    return k;
}

}  // namespace

PricedRows allocate_rows(const TablePlan& plan, std::uint64_t first, std::size_t count, bool titles) {
    RowBuffers& buffers = plan.buffers();
    PricedRows rows;
    rows.first = first;
    rows.count = count;
    rows.indices.reserve(plan.width());
    for (std::size_t a = 0; a < plan.width(); ++a) rows.indices.push_back(buffers.take(count * sizeof(std::uint32_t), false));
    rows.prices = buffers.take(count * sizeof(double), false);
    rows.priced = buffers.take((count + kBlockRows - 1) / kBlockRows * sizeof(std::uint64_t), true);
    if (titles) rows.titles.resize(count);
    return rows;
}

std::optional<RowFailure> price_rows_into(const VM& vm, ProcedureIndex entry, const TablePlan& plan, PricedRows& rows,
                                          std::size_t at, std::size_t count, bool reuse) {
    if (at % kBlockRows != 0 || at > rows.count || count > rows.count - at)
        throw std::invalid_argument("rows outside the batch");
    if (count == 0) return std::nullopt;
    const std::uint64_t first = rows.first + at;
    if (first + (count - 1) < first) throw std::out_of_range("rows beyond the table");
    const std::size_t width = plan.width();
    {
        std::vector<std::uint32_t> digits(width);
        plan.decode(first + (count - 1), digits);  // the last row is in the table, and so are the others
    }

    std::vector<std::uint32_t*> columns(width);
    for (std::size_t a = 0; a < width; ++a) columns[a] = rows.indices[a]->as<std::uint32_t>() + at;
    double* const price_column = rows.prices->as<double>() + at;
    std::uint64_t* const priced_bits = rows.priced->as<std::uint64_t>() + at / kBlockRows;
    std::optional<std::string>* const title_column = rows.titles.empty() ? nullptr : rows.titles.data() + at;
    const std::size_t blocks = (count + kBlockRows - 1) / kBlockRows;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> failed{kNone};
    std::atomic<std::size_t> undefined{0};
    tbb::enumerable_thread_specific<std::optional<TableCursor>> cursors;
    ReuseCache& cache = plan.reuse();
    const std::shared_ptr<const ReusePlan> structure =
        reuse && table_reuse_enabled() ? cache.plan_for(vm, entry, plan) : nullptr;
    // When the entry's own outcome is kept and every row's demand can be built, a row whose
    // outcome is known needs no demand at all: only its digits pick the kept entry.
    std::int32_t entry_memo = -1;
    if (structure && structure->every_sample_fits())
        if (const Procedure* root = vm.find(entry)) entry_memo = structure->memo_at(vm.position(root));
    // The fastest attribute; a table without attributes has one row and no columns.
    const std::size_t last = width == 0 ? 0 : width - 1;
    const std::size_t radix = width == 0 ? 1 : plan.choices(last).size();
    // The kept entry's dependencies on the slower attributes, and on the fastest one if any.
    std::vector<ReusePlan::Dependency> slow;
    std::uint64_t fast_stride = 0;
    const std::uint32_t* fast_classes = nullptr;
    if (entry_memo >= 0)
        for (const ReusePlan::Dependency& d : structure->memo(entry_memo).dependencies) {
            if (d.attribute != last) {
                slow.push_back(d);
                continue;
            }
            fast_stride = d.stride;
            fast_classes = d.classes;
        }

    parallel_for(tbb::blocked_range<std::size_t>(0, blocks), [&](const tbb::blocked_range<std::size_t>& range) {
        std::optional<TableCursor>& slot = cursors.local();
        if (!slot) slot.emplace(plan);
        TableCursor& cursor = *slot;
        // Borrowed for this share of the rows only: no other share runs on this thread meanwhile.
        struct Borrowed {
            ReuseCache& cache;
            std::unique_ptr<OutcomeCache> state;
            ~Borrowed() {
                try {
                    if (state) cache.give_back(std::move(state));
                } catch (const std::bad_alloc&) {  // the state is dropped: the next share makes a new one
                }
            }
        } borrowed{cache, structure ? cache.borrow() : nullptr};
        if (structure) borrowed.state->bind(*structure, cursor.digits().data());
        OutcomeCache* const state = borrowed.state.get();
        // Locals rather than the captured variables: they stay in registers across the calls below.
        double* const prices = price_column;
        std::uint64_t* const priced = priced_bits;
        std::optional<std::string>* const titles = title_column;
        const std::uint64_t stride = fast_stride;
        const std::uint32_t* const classes_of_fastest = fast_classes;
        std::size_t local_undefined = 0;
        // Rows priced without kept outcomes run the compiled form directly, with this share's scratch.
        const CompiledProgram* const compiled = state ? nullptr : &vm.compiled();
        CompiledProgram::Scratch scratch = compiled ? compiled->scratch() : CompiledProgram::Scratch{};

        // Prices one row through the program; false when its demand could not be built.
        const auto run = [&](std::size_t r, std::uint64_t& word, std::size_t lo) {
            cursor.move_to(first + r);
            const UnitaryDemand* demand = cursor.demand();
            if (!demand) {
                std::size_t seen = failed.load(std::memory_order_relaxed);
                while (r < seen && !failed.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {}
                return false;
            }
            if (compiled && !titles) {
                // No title is wanted: none is made.
                if (const std::optional<double> price = compiled->execute_value(*demand, entry, &scratch)) {
                    prices[r] = *price;
                    word |= std::uint64_t{1} << (r - lo);
                } else {
                    prices[r] = 0.0;
                    ++local_undefined;
                }
                return true;
            }
            ProcessResult result = state ? vm.execute(*demand, entry, *state) : compiled->execute(*demand, entry, &scratch);
            if (result.is_value()) {
                prices[r] = result.as_value();
                word |= std::uint64_t{1} << (r - lo);
            } else {
                prices[r] = 0.0;
                ++local_undefined;
                if (titles) titles[r] = std::get<std::optional<std::string>>(std::move(result).map_result());
            }
            return true;
        };

        std::vector<std::uint32_t> digits(width);
        plan.decode(first + range.begin() * kBlockRows, digits);
        for (std::size_t b = range.begin(); b != range.end(); ++b) {
            const std::size_t lo = b * kBlockRows, hi = std::min(count, lo + kBlockRows);
            std::uint64_t word = 0;
            bool stopped = false;
            for (std::size_t r = lo; r < hi && !stopped;) {
                const std::size_t along = width == 0 ? hi - r : std::min<std::size_t>(hi - r, radix - digits[last]);
                for (std::size_t a = 0; a < last; ++a) std::fill_n(columns[a] + r, along, plan.choices(a)[digits[a]]);
                if (width != 0)
                    std::memcpy(columns[last] + r, plan.choices(last).data() + digits[last], along * sizeof(std::uint32_t));
                if (entry_memo >= 0) {
                    // The run's kept entries: one position for the slower digits, then the fastest one's class.
                    std::uint64_t base = 0;
                    for (const ReusePlan::Dependency& d : slow) base += d.stride * d.classes[digits[d.attribute]];
                    const OutcomeCache::Entry* const kept = state->entries(entry_memo) + base;
                    const std::uint32_t* const classes = classes_of_fastest ? classes_of_fastest + digits[last] : nullptr;
                    std::uint64_t bits = 0;
                    for (std::size_t k = copy_values(kept, classes, stride, 0, along, prices + r, bits); k < along;
                         k = copy_values(kept, classes, stride, k + 1, along, prices + r, bits)) {
                        const OutcomeCache::Entry& e = kept[classes ? stride * classes[k] : 0];
                        if (e.level == 0 && e.kind == OutcomeCache::Undefined) {
                            prices[r + k] = 0.0;
                            ++local_undefined;
                            if (titles) titles[r + k] = state->title(e).text();
                        } else if (r + k > failed.load(std::memory_order_relaxed) || !run(r + k, word, lo)) {
                            stopped = true;
                            break;
                        }
                    }
                    word |= bits << (r - lo);
                } else {
                    for (std::size_t k = 0; k < along; ++k)
                        if (r + k > failed.load(std::memory_order_relaxed) || !run(r + k, word, lo)) {
                            stopped = true;
                            break;
                        }
                }
                r += along;
                plan.advance(digits, along);
            }
            if (stopped) {
                // The rows left in this block are not priced; the next block starts elsewhere.
                if (b + 1 != range.end()) plan.decode(first + (b + 1) * kBlockRows, digits);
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
    rows.undefined += undefined.load();
    return std::nullopt;
}

std::variant<PricedRows, RowFailure> price_table_rows(const VM& vm, ProcedureIndex entry, const TablePlan& plan,
                                                      std::uint64_t first, std::size_t count, bool titles,
                                                      bool reuse) {
    const std::optional<std::uint64_t> size = plan.size();
    if (size && (first > *size || count > *size - first)) throw std::out_of_range("rows beyond the table");
    PricedRows rows = allocate_rows(plan, first, count, titles);
    if (std::optional<RowFailure> failure = price_rows_into(vm, entry, plan, rows, 0, count, reuse))
        return std::move(*failure);
    return rows;
}

}  // namespace calvora
