// Builders shared by the engine tests: dates and demands in a few words.
#pragma once

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/base/demand.hpp"
#include "core/formulae/ast.hpp"
#include "core/run/vm.hpp"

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

// Equal as a caller sees them: the same bits for a value (a NaN or a negative zero as it is), the
// same title for an undefined result.
inline void expect_identical(const ProcessResult& got, const ProcessResult& want, const std::string& where) {
    ASSERT_EQ(got.is_value(), want.is_value()) << where;
    if (want.is_value()) {
        const double g = got.as_value(), w = want.as_value();
        EXPECT_EQ(std::memcmp(&g, &w, sizeof g), 0) << where << ": " << g << " against " << w;
    } else {
        EXPECT_EQ(got.title(), want.title()) << where;
    }
}

// Prices `demand` from `entry` both ways, by the compiled form and by the interpreter, expects the
// same answer and returns it: a behaviour test that prices through this states the behaviour of
// both executors at once.
inline ProcessResult execute_both(const VM& vm, const UnitaryDemand& demand, ProcedureIndex entry) {
    ProcessResult compiled = vm.execute(demand, entry);
    expect_identical(compiled, vm.interpret(demand, entry), "the compiled form against the interpreter");
    return compiled;
}

}  // namespace calvora::testing
