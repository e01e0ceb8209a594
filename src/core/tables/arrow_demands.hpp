// Demands given as Arrow record batches, priced without building a demand object per row.
// A stream's struct schema is checked once into a layout of typed columns; each batch's buffers
// are then checked and read in place by the workers that price them, each worker refilling one
// demand of its own from row to row. The priced batch is a struct of `price` and, when asked,
// `reason`, owned by C++ and lent through export_array.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/tables/arrow_array.hpp"
#include "core/tables/arrow_c_abi.h"
#include "core/run/batch.hpp"
#include "core/run/trace.hpp"
#include "core/run/vm.hpp"

namespace calvora {

// How a column's cells are stored: the Arrow physical types the reader accepts.
enum class ArrowCells : std::uint8_t { F64, F32, I8, I16, I32, I64, U8, U16, U32, U64, Utf8, LargeUtf8, Timestamp };

struct ArrowDemandColumn {
    enum class Role : std::uint8_t { Date, StartDate, Quantity, Attribute };
    Role role = Role::Attribute;
    std::string name;
    ArrowCells cells = ArrowCells::F64;  // the values' own storage (a dictionary's values when encoded)
    std::optional<ArrowCells> indices;   // set for a dictionary-encoded column: its index type
    std::int64_t per_second = 0;         // timestamps: ticks per second of the unit
};

// The columns of a stream's struct schema, checked: `date` (timestamp without a time zone),
// optional `quantity` (number), optional `start_date` (timestamp), and attributes (numbers,
// utf8/large_utf8 or a dictionary of them, timestamps).
class ArrowDemandLayout {
public:
    // The layout of `schema`, or a message naming the column at fault.
    static std::variant<ArrowDemandLayout, std::string> make(const ArrowSchema& schema);
    const std::vector<ArrowDemandColumn>& columns() const noexcept { return columns_; }

private:
    std::vector<ArrowDemandColumn> columns_;  // in the schema's order
};

// The results of one batch: prices[i] for row i, and, when titles were asked for, the title of
// each undefined result (none when priced or untitled).
struct PricedDemands {
    std::vector<BatchResult> prices;
    std::vector<std::optional<std::string>> titles;
    // When sized by the caller (as prices): each undefined row's deciding procedures, found by
    // running it again with a trace (see decision_of); empty for priced rows.
    std::vector<Decision> decisions;
};

// One record batch of a layout, read in place. The caller keeps `array` alive and unreleased while
// the batch is used; nothing here copies or frees its buffers.
class ArrowDemandBatch {
public:
    // Checks the array against the layout (children, lengths, buffers, null dates, dictionary
    // indices). `first_row` numbers the batch's rows in messages. Nothing, or the message.
    static std::variant<ArrowDemandBatch, std::string> make(const ArrowDemandLayout& layout, const ArrowArray& array,
                                                            std::uint64_t first_row);
    std::size_t size() const noexcept { return size_; }

    // Prices rows [first, first + count) on the process-wide pool into out.prices[first..] (and
    // out.titles[first..] when `titles`); `out` must already have size() entries. Rows equal to
    // the demands UnitaryDemand(date, quantity, start_date, attrs) would build from the cells:
    // a null or absent start date is the date, a null or absent quantity is 1.0, a null
    // attribute cell leaves the attribute unset. An InternalError of a worker is rethrown here.
    void price(const VM& vm, ProcedureIndex entry, std::size_t first, std::size_t count, bool titles,
               PricedDemands& out) const;

    struct Cells {
        const std::uint8_t* validity = nullptr;  // none: every cell is valid
        std::int64_t offset = 0;                 // of the first row in the buffers
        const void* values = nullptr;            // values, or offsets for texts
        const char* text = nullptr;              // texts' bytes
    };
    struct Column {
        const ArrowDemandColumn* spec = nullptr;
        Cells cells;       // the values (a dictionary's, when encoded)
        Cells indices;     // a dictionary-encoded column's indices
    };

private:
    std::vector<Column> columns_;
    std::size_t size_ = 0;
};

// The struct type of every priced batch: `price` float64 (null where undefined), then, with
// `titles`, `reason` utf8 (null where priced or untitled).
std::shared_ptr<const ArrowNode> priced_demands_schema(bool titles);
// A priced batch over `priced`'s results; `titles` as for the schema. Nothing when the titles
// exceed 2 GiB (beyond utf8's offsets).
std::shared_ptr<const ArrowNode> priced_demands_batch(const PricedDemands& priced, bool titles);
// `batch` (or a schema, made from no results) with two more columns, `decider` and `tried`
// (uint64, null where empty), from priced.decisions.
std::shared_ptr<const ArrowNode> with_decisions(const std::shared_ptr<const ArrowNode>& batch,
                                                const PricedDemands& priced);

}  // namespace calvora
