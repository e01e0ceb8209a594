// The Arrow form of a product's table. One dictionary-encoded column per varying attribute: its
// int32 indices are the rows' domain indices and its dictionary holds all of the attribute's
// samples (numbers as float64, strings as utf8, date-times as timestamp[us], durations as
// duration[us], references as struct{name, id}, an absent sample as null; an attribute whose
// samples mix kinds as a struct with one field per kind, only the sample's own one set). Then "price" (float64, null where undefined) and, when asked, "reason" (the titles of
// undefined results, dictionary-encoded utf8, null where priced or untitled).
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/tables/arrow_array.hpp"
#include "core/tables/table_batch.hpp"
#include "core/tables/table_cursor.hpp"

namespace calvora {

// Unique column names: each attribute takes its own name unless an earlier column has it or it
// is "price" or "reason"; then the first free one of name_2, name_3, ... Price and reason last.
std::vector<std::string> arrow_column_names(const std::vector<AttrSpec>& attrs, bool reasons);

class ArrowTableLayout {
public:
    // The layout of `plan`'s table, or the reason it has no Arrow form: an attribute with 2^31
    // domains or more (beyond int32 indices), a duration beyond the 64-bit microsecond range, or
    // an attribute's strings beyond 2 GiB.
    static std::variant<ArrowTableLayout, std::string> make(const TablePlan& plan, bool reasons);

    // The struct type of every batch (formats, names and dictionaries; no buffers).
    std::shared_ptr<const ArrowNode> schema() const;
    // One record batch: a struct array over the rows' buffers, shared, not copied.
    std::shared_ptr<const ArrowNode> batch(PricedRows rows) const;
    bool reasons() const noexcept { return reasons_; }

private:
    std::vector<std::string> names_;                             // attributes, price[, reason]
    std::vector<std::shared_ptr<const ArrowNode>> dictionaries_;  // one per attribute
    bool reasons_ = false;
};

}  // namespace calvora
