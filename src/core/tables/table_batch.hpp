// A range of a table's rows priced in one parallel batch. Each worker decodes the first row of its
// share, steps its own cursor from row to row and writes domain indices and prices straight into
// column buffers that Arrow consumers can read as they are; nothing is built per row but the
// demand in the worker's own buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/tables/arrow_array.hpp"
#include "core/tables/row_buffers.hpp"
#include "core/tables/table_cursor.hpp"
#include "core/run/vm.hpp"

namespace calvora {

struct PricedRows {
    std::uint64_t first = 0;  // the table row of entry 0
    std::size_t count = 0;
    // One column per attribute: `count` domain indices (std::uint32_t), in the plan's order.
    std::vector<std::shared_ptr<ArrowBuffer>> indices;
    std::shared_ptr<ArrowBuffer> prices;  // `count` doubles; 0.0 where the result is undefined
    std::shared_ptr<ArrowBuffer> priced;  // bitmap, least significant bit first: set where priced
    std::size_t undefined = 0;            // rows whose bit is clear
    // Only when titles were asked for: per row, the title of its undefined result (none when
    // priced or untitled).
    std::vector<std::optional<std::string>> titles;

    bool has_price(std::size_t i) const noexcept {
        return (priced->as<std::uint8_t>()[i / 8] >> (i % 8)) & 1u;
    }
};

// The first row of the range (in table order) whose demand could not be built.
struct RowFailure {
    std::uint64_t row = 0;
    SampleError error;
};

// Prices rows [first, first + count) of `plan`'s table with the program (vm, entry) on the
// process-wide pool; the calling thread takes part. The range must lie within the table
// (std::out_of_range otherwise). The VM and plan must not change during the call. An InternalError
// raised by a worker is rethrown here once all have stopped.
// With `reuse` (and unless table_reuse_enabled() says no), outcomes that the table's structure
// makes reusable are kept across rows and across calls on the same plan (table_reuse.hpp): the
// rows come out the same either way.
std::variant<PricedRows, RowFailure> price_table_rows(const VM& vm, ProcedureIndex entry, const TablePlan& plan,
                                                      std::uint64_t first, std::size_t count, bool titles,
                                                      bool reuse = true);

// The buffers of `count` rows from `first`, not priced yet: the parts of one range that
// price_rows_into fills slice by slice, so that nothing is joined by copying afterwards. Buffers
// of the plan's earlier batches of the same size are used again once all their readers let go.
PricedRows allocate_rows(const TablePlan& plan, std::uint64_t first, std::size_t count, bool titles);

// Prices entries [at, at + count) of `rows` (rows.first + at onwards), as price_table_rows prices
// them; `at` is a multiple of 64 and the range lies within rows.count. Adds the undefined rows to
// rows.undefined; on a row whose demand could not be built, the first such one in table order.
std::optional<RowFailure> price_rows_into(const VM& vm, ProcedureIndex entry, const TablePlan& plan, PricedRows& rows,
                                          std::size_t at, std::size_t count, bool reuse = true);

}  // namespace calvora
