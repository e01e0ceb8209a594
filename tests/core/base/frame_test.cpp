// Frames: bindings layered without copying, precedence of overrides and defaults, levels.
#include "core/base/frame.hpp"

#include <gtest/gtest.h>

#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

// The three frames stack as defaults, then variables, then defaults: x resolves to 1, then to the
// variable 2, and the inner default 3 cannot replace it; y keeps the outer default 5 and only z,
// bound nowhere else, takes the inner default 7. Each spawn takes its own EnvLink.
TEST(ProcessFrame, VariablesOverrideAndDefaultsOnlyFill) {
    const Environment outer_fallback{{"x", 1.0}, {"y", 5.0}};
    const Environment env{{"x", 2.0}};
    const Environment inner_fallback{{"x", 3.0}, {"y", 6.0}, {"z", 7.0}};
    EnvLink l1, l2, l3;
    const ProcessFrame root;
    const ProcessFrame f1 = root.spawn_with_defaults(outer_fallback, l1);
    const ProcessFrame f2 = f1.spawn_with_variables(env, l2);
    const ProcessFrame f3 = f2.spawn_with_defaults(inner_fallback, l3);
    EXPECT_EQ(f1.lookup("x"), 1.0);
    EXPECT_EQ(f2.lookup("x"), 2.0);
    EXPECT_EQ(f3.lookup("x"), 2.0);
    EXPECT_EQ(f3.lookup("y"), 5.0);  // the older default keeps the name
    EXPECT_EQ(f3.lookup("z"), 7.0);
    EXPECT_FALSE(f3.lookup("X"));    // names are case-sensitive
    EXPECT_FALSE(root.lookup("x"));  // spawning never changes the receiver
    EXPECT_FALSE(f2.lookup("z"));
}

// After 255 backtracking spawns the level reads 255 and one more spawn yields no frame; spawns
// that add variables or defaults carry the level over unchanged.
TEST(ProcessFrame, BacktrackingLevelIsCappedAndKeptBySpawns) {
    ProcessFrame frame;
    for (int i = 0; i < 255; ++i) frame = *frame.spawn_backtracking_frame();
    EXPECT_EQ(frame.backtracking_level(), 255);
    EXPECT_FALSE(frame.spawn_backtracking_frame());
    const Environment env{{"x", 1.0}};
    EnvLink link;
    EXPECT_EQ(frame.spawn_with_variables(env, link).backtracking_level(), 255);
    EXPECT_EQ(frame.spawn_with_defaults(env, link).backtracking_level(), 255);
}

// Procedures are added at consecutive indices from 100, so the last one added sits at size() - 1 +
// 100: after 100, 101 and 102 the size is 3 and the entry is 102.
ProcessResult run(const VM& vm) { return calvora::testing::execute_both(vm, UnitaryDemand(), vm.size() - 1 + 100); }

// 102 binds x to 2 and calls 101, which binds x to 1 nearer to 100, so 100 sees 1; the fallback at
// 103 cannot replace a bound x, and 104's empty layer leaves the default 7.
TEST(EnvironmentProcedures, ScopeReachesOnlyTheSubProcedure) {
    // 100: x (default 7); SetEnv/SetFallback layers stacked on top of it.
    VM vm;
    ASSERT_FALSE(vm.add_procedure(100, GetVariable{"x", 7.0}));
    EXPECT_EQ(run(vm), ProcessResult::value(7.0));
    ASSERT_FALSE(vm.add_procedure(101, SetEnv{{{"x", 1.0}}, 100}));
    ASSERT_FALSE(vm.add_procedure(102, SetEnv{{{"x", 2.0}}, 101}));
    EXPECT_EQ(run(vm), ProcessResult::value(1.0));
    ASSERT_FALSE(vm.add_procedure(103, SetFallback{{{"x", 9.0}}, 102}));
    EXPECT_EQ(run(vm), ProcessResult::value(1.0));
    ASSERT_FALSE(vm.add_procedure(104, SetEnv{{}, 100}));  // an empty SetEnv acts as Identity
    EXPECT_EQ(run(vm), ProcessResult::value(7.0));
}

// Only a Totalized number counts as a value; a numeric string, a duration, a date-time or a
// reference each give the wrong-type title rather than a missing one.
TEST(AttributeProcedures, MissingAndNonNumericAttributesAreTitledUndefined) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(0, GetAttribute{"price"}));
    const auto with = [](TypedValue v) { return UnitaryDemand().replace_attr("price", std::move(v)); };
    EXPECT_EQ(calvora::testing::execute_both(vm, UnitaryDemand(), 0), ProcessResult::annotated_undefined("Missing attribute price"));
    EXPECT_EQ(calvora::testing::execute_both(vm, with(Totalized(2.5)), 0), ProcessResult::value(2.5));
    const TypedValue wrong[] = {std::string("2.5"), BareTimeDelta{1, 0}, BareDateTime(), ExternalObject{"m", 1}};
    for (const auto& v : wrong)
        EXPECT_EQ(calvora::testing::execute_both(vm, with(v), 0), ProcessResult::annotated_undefined("Attribute price had the wrong type"));
}

}  // namespace
}  // namespace calvora
