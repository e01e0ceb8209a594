// Builders shared by the engine tests: dates and demands in a few words.
#pragma once

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/demand.hpp"
#include "core/formulae/ast.hpp"

namespace calvora::testing {

inline BareDateTime date(int year, int month, int day, int hour = 0) {
    return BareDateTime::from_fields({year, month, day, hour, 0, 0, 0});
}

inline const BareDateTime kJan = date(2024, 1, 1);
inline const BareDateTime kFeb = date(2024, 2, 1);
inline const BareDateTime kMar = date(2024, 3, 1);
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A formula the test knows to be valid; a parse error throws, failing the test.
inline Formula formula(std::string_view code) {
    auto parsed = Formula::from_code(code);
    if (auto* error = std::get_if<std::string>(&parsed)) throw std::runtime_error(*error);
    return std::get<Formula>(std::move(parsed));
}

inline UnitaryDemand demand(double quantity, AttrMap attrs = {}, BareDateTime on = kJan, BareDateTime start = kJan) {
    return UnitaryDemand(on, quantity, start, std::move(attrs));
}

}  // namespace calvora::testing
