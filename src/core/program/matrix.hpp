// Matrix procedures: a price looked up in a table of rows. Each row holds conditions on the
// demand, row-scoped variables and defaults, and a result (a number or a formula); the first row
// whose conditions all hold gives the price.
// Everything a row needs at execution is prepared when the matrix is made: the attributes the
// conditions name get one snapshot slot each, and each row's variables and defaults are built
// into environments once, so an execution allocates nothing for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/environment.hpp"
#include "core/formulae/ast.hpp"
#include "core/base/result.hpp"
#include "core/base/titles.hpp"
#include "core/base/values.hpp"

namespace calvora {

// The attribute values one matrix execution reads, one slot per attribute the matrix names.
// A slot is read from the demand the first time a condition needs it, and only then; the values
// are not copied. Lives for one execution and belongs to one thread.
class AttributeSnapshot {
public:
    // `names` (slot order) and `demand` must outlive the snapshot. `hints`, when given, holds a
    // position hint per slot (UnitaryDemand::find_attr) that the snapshot reads and updates.
    AttributeSnapshot(const UnitaryDemand& demand, std::span<const std::string> names,
                      std::uint32_t* hints = nullptr) noexcept
        : demand_(demand), names_(names), hints_(hints) {
        // One is made per matrix execution, most over a couple of attributes: the inline slots are
        // marked unread by a bit each, which costs nothing to set up.
        if (names.size() > kInline) [[unlikely]]
            spill();
    }
    // The demand's value for the slot's attribute; nullptr when the demand lacks it. Read once per
    // condition tried: the read slot's answer is inline, and so is the first read of an inline slot.
    [[gnu::always_inline]] const TypedValue* value(std::uint32_t slot) noexcept {
        if (slot < kInline) [[likely]] {
            if (read_ >> slot & 1) return inline_[slot];
            read_ |= std::uint32_t{1} << slot;
            return inline_[slot] = find(slot);
        }
        const TypedValue* const cached = spilled_[slot - kInline];
        return cached != &kNotRead ? cached : read(slot);
    }

private:
    static constexpr std::size_t kInline = 16;
    // Marks a spilled slot whose attribute has not been read yet (nullptr means "absent").
    static const TypedValue kNotRead;
    [[gnu::always_inline]] const TypedValue* find(std::uint32_t slot) noexcept {
        return hints_ ? demand_.find_attr(names_[slot], hints_[slot]) : demand_.find_attr(names_[slot]);
    }
    const TypedValue* read(std::uint32_t slot) noexcept;
    void spill() noexcept;

    const UnitaryDemand& demand_;
    std::span<const std::string> names_;
    std::uint32_t* hints_;
    std::uint32_t read_ = 0;  // a bit per inline slot read
    const TypedValue* inline_[kInline];
    std::vector<const TypedValue*> spilled_;  // only for matrices naming more than kInline attributes
};

struct MatrixCondition {
    // Date ranges are half-open: start included, end excluded.
    struct DemandDateInRange {
        BareDateTime start, end;
    };
    struct DemandDateIs {
        BareDateTime date;
    };
    // The start date conditions test the demand's start date.
    struct StartDateInRange {
        BareDateTime start, end;
    };
    struct StartDateIs {
        BareDateTime date;
    };
    struct QuantityInRange {
        double min, max;
    };
    // Holds within a fixed tolerance of 1e-9.
    struct QuantityIs {
        double quantity;
    };
    struct AttributeInRange {
        std::string attribute;
        TypedValue lower, upper;
    };
    struct AttributeIs {
        std::string attribute;
        TypedValue value;
    };

    using Alternative = std::variant<DemandDateInRange, DemandDateIs, StartDateInRange, StartDateIs,
                                     QuantityInRange, QuantityIs, AttributeInRange, AttributeIs>;

    Alternative alternative;
    // Snapshot slot of the attribute conditions; assigned when a Matrix is made from the rows.
    std::uint32_t slot = 0;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, MatrixCondition> && std::is_constructible_v<Alternative, T &&>)
    MatrixCondition(T&& alt) : alternative(std::forward<T>(alt)) {}  // NOLINT: a condition is its alternative

    // The attribute an attribute condition reads; nullptr for the six others.
    const std::string* attribute() const noexcept;
    // Attribute conditions read their value from `snapshot` at `slot`; a missing attribute fails.
    bool matches(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept;
};

struct MatrixCell {
    struct Variable {
        std::string name;
        double value;
    };
    struct Default {
        std::string name;
        double value;
    };
    using Alternative = std::variant<MatrixCondition, Variable, Default>;

    Alternative alternative;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, MatrixCell> && std::is_constructible_v<Alternative, T &&>)
    MatrixCell(T&& alt) : alternative(std::forward<T>(alt)) {}  // NOLINT: a cell is its alternative
};

// A fixed price, or a formula over the row's variables and defaults and the frame's bindings.
using MatrixResult = std::variant<Formula, double>;

struct MatrixRow {
    std::vector<MatrixCell> cells;
    MatrixResult result;
};

// The Matrix procedure. Immutable once made; threads may execute one matrix at once.
class Matrix {
public:
    Matrix() = default;
    // Takes the rows in order and prepares them: condition slots, variable and default
    // environments (a later binding of a name replaces an earlier one).
    explicit Matrix(std::vector<MatrixRow> rows);

    const std::vector<MatrixRow>& rows() const noexcept { return rows_; }
    // The attributes the conditions name, in order of first appearance: the snapshot's slots.
    const std::vector<std::string>& attributes() const noexcept { return attributes_; }

    // The position of the first row whose conditions all hold, or rows().size(). `snapshot` must
    // be made over attributes() and `demand`.
    std::size_t first_match(const UnitaryDemand& demand, AttributeSnapshot& snapshot) const noexcept;

    // A row's variables and defaults as prepared environments, parallel to rows().
    struct RowEnvironments {
        Environment variables, defaults;
    };
    const RowEnvironments& row_environments(std::size_t row) const noexcept { return environments_[row]; }

    // The hash that groups rows keyed by a string: two strings sharing it are tried one after the
    // other, which is what a test needs to reach on purpose.
    static std::uint32_t key_hash(std::string_view key) noexcept;

private:
    // Price lists keyed by an article repeat one string-equality condition on every row. Rows are
    // grouped by the hash of the string their first such condition on the key attribute wants; a
    // demand then only tries the rows under its own string's hash merged, in row order, with the
    // rows that have no such condition. Candidates are still checked in full (a hash shared by two
    // strings only adds candidates), so the first matching row stays the answer.
    // An open-addressing table of hashes (power-of-two size, at most half full) keeps a look-up
    // to one probe into one flat array, whatever the number of rows. A slot is half a cache line
    // and holds its first row and, when that row's only condition is the key and the key is short,
    // the key's bytes: such a row is decided by the slot alone, without touching its conditions.
    // Aligned to its size so that no slot straddles two cache lines (a large table is a mapping
    // that the allocator hands out 16 bytes past a page's start).
    struct alignas(32) KeySlot {
        static constexpr std::uint8_t kNoKey = 0xff;
        static constexpr std::size_t kKeyBytes = 15;
        std::uint32_t hash = 0;
        std::uint32_t count = 0;  // candidates[begin, begin + count); 0: an empty slot
        std::uint32_t begin = 0;
        std::uint32_t first = 0;            // candidates[begin]
        std::uint8_t key_size = kNoKey;     // kNoKey: `first` is checked by its conditions
        char key[kKeyBytes] = {};
        std::string_view first_key() const noexcept { return {key, key_size}; }
    };
    static_assert(sizeof(KeySlot) == 32);
    struct KeyIndex {
        std::uint32_t slot = 0;  // the key attribute's snapshot slot
        std::vector<KeySlot> table;
        std::vector<std::uint32_t> candidates;
        std::vector<std::uint32_t> unkeyed;
        // Per slot of `table`: every candidate wants the same string, by the first of its
        // conditions; that condition is then compared once for all of them.
        std::vector<std::uint8_t> uniform;
        // The slot of `key`'s hash, or nullptr.
        const KeySlot* find(std::string_view key) const noexcept;
    };
    // A row's conditions as executed: typed comparisons read straight from the demand, a variant
    // dispatch only for attribute conditions outside the two common shapes (a string wanted, a
    // number within number bounds). Kept apart from the rows' variables and in one array for all
    // rows, so trying a row reads only its conditions; the wanted strings live in one buffer so
    // that a condition stays small.
    struct CompiledCondition {
        enum class Kind : std::uint8_t {
            DateInRange, DateIs, StartDateInRange, StartDateIs, QuantityInRange, QuantityIs, StringIs, NumberInRange, Other
        };
        struct Numbers {
            double low, high;
        };
        struct Dates {
            BareDateTime from, to;
        };
        struct Text {
            std::uint32_t begin, size;  // in texts_
        };
        union Operands {
            Numbers numbers;
            Dates dates;
            Text text;
            Operands() : numbers{0, 0} {}
        };
        Kind kind = Kind::Other;
        std::uint32_t slot = 0;  // snapshot slot of attribute conditions
        std::uint32_t cell = 0;  // Other: the cell of the row that holds the condition
        Operands operands;
    };
    static_assert(sizeof(CompiledCondition) <= 48);
    CompiledCondition compile(const MatrixCondition& condition, std::uint32_t cell);
    // Whether row `row`'s conditions from its `from`-th on all hold (a conjunction of pure tests:
    // their order is free, so a keyed row's key condition is put first and may be skipped).
    bool row_matches(std::size_t row, const UnitaryDemand& demand, AttributeSnapshot& snapshot,
                     std::uint32_t from = 0) const noexcept;
    void build_key_index();
    // Moves row `row`'s condition that wants its key string (on `slot`) to the row's first place.
    void put_key_first(std::uint32_t row, std::uint32_t slot) noexcept;

    std::vector<MatrixRow> rows_;
    std::vector<RowEnvironments> environments_;  // parallel to rows_
    std::vector<std::string> attributes_;
    std::vector<CompiledCondition> conditions_;
    std::string texts_;  // the strings StringIs conditions want, end to end
    std::vector<std::uint32_t> row_conditions_;  // row i's conditions: [row_conditions_[i], row_conditions_[i + 1])
    std::optional<KeyIndex> index_;  // only where it leaves a demand far fewer rows to try

    // Matrices of up to 64 rows, the usual tariff grid: the conditions fall into columns (the
    // demand's date, its start date, its quantity, an attribute wanted as a string, an attribute
    // within number bounds), and each column maps the demand's value to the mask of the rows
    // whose conditions in that column all hold for it (a row with none there accepts any value).
    // The AND of the columns' masks holds the matching rows; the first is its lowest bit. Range
    // and point conditions cut their column's line at their bounds: between two bounds, and at
    // each, every condition of the column holds or fails throughout, so one mask per piece is
    // exact. Conditions without such a form (a quantity within a tolerance, other typed values)
    // stay with their rows, which are then checked in full when their bit comes up.
    struct BitIndex;
    void build_bit_index();
    std::shared_ptr<const BitIndex> bits_;  // immutable: copies of the matrix share it
};

}  // namespace calvora
