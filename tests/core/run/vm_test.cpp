// Registry checks, dispatch of the simplest variants, result arithmetic and deep nesting.
#include "core/run/vm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/run/batch.hpp"
#include "core/base/totalize.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

// A default UnitaryDemand shared by the tests whose procedures never read the demand; it must
// outlive every run, so it is a namespace-level constant.
const UnitaryDemand kDemand;

// Each execution in these tests goes through testing::execute_both with the shared kDemand, and
// the one ProcessResult it returns is what the checks compare.
ProcessResult run(const VM& vm, ProcedureIndex entry) { return calvora::testing::execute_both(vm, kDemand, entry); }

// add_procedure returns something that tests false on success and a RegistryError on failure; the
// rejected second registration at 5 must leave the constant 1.0 in place, which the run confirms.
TEST(VMRegistry, DuplicateIndexIsRejectedAndKeepsTheFirst) {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(5, ReturnConstant{1.0}));
    EXPECT_EQ(vm.add_procedure(5, ReturnConstant{2.0}), RegistryError::duplicated(5));
    EXPECT_EQ(run(vm, 5), ProcessResult::value(1.0));
}

// Index 1 is already taken, yet registering Identity{7} there reports missing(7), not
// duplicated(1), so the subprocedure check comes first; size() staying 1 shows neither failed call
// added anything.
TEST(VMRegistry, MissingSubprocedureIsReportedBeforeDuplicateIndex) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, ReturnConstant{1.0}));
    EXPECT_EQ(vm.add_procedure(1, Identity{7}), RegistryError::missing(7));
    EXPECT_EQ(vm.add_procedure(2, Identity{7}), RegistryError::missing(7));
    EXPECT_EQ(vm.size(), 1u);
}

// Each of these four kinds registers into an empty VM, so none of them refers to another procedure
// that must exist first.
TEST(VMRegistry, LeavesNeedNoSubprocedures) {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(0, GetAttribute{"a"}));
    EXPECT_FALSE(vm.add_procedure(1, ReturnConstant{2.0}));
    EXPECT_FALSE(vm.add_procedure(2, ReturnUndefined{}));
    EXPECT_FALSE(vm.add_procedure(3, GetVariable{"x", 1.0}));
}

// Only 1 is registered, so both 9 and 8 are absent; the error names 9 because the list is checked
// in its order, not in index order.
TEST(VMRegistry, HasAllProceduresReportsTheFirstMissingInListOrder) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, ReturnConstant{1.0}));
    const ProcedureIndex indices[] = {1, 9, 8};
    EXPECT_EQ(vm.has_all_procedures(indices), RegistryError::missing(9));
}

// Starting from a capacity of 3, the VM takes 5004 indices, so storage must grow many times; the
// extremes 0, the largest index and 1 << 63 sit beside indices spread far apart, and the copy must
// find every one as the original does.
TEST(VMRegistry, SparseIndicesAcrossGrowthAndCopies) {
    VM vm = VM::with_capacity(3);
    std::vector<ProcedureIndex> indices = {0, ~ProcedureIndex{0}, 1ull << 63, 42};
    for (ProcedureIndex i = 0; i < 5000; ++i) indices.push_back(i * 0x10000000000ull + 7);
    for (std::size_t k = 0; k < indices.size(); ++k)
        ASSERT_FALSE(vm.add_procedure(indices[k], ReturnConstant{static_cast<double>(k)})) << k;
    const VM copy = vm;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        EXPECT_EQ(run(vm, indices[k]), ProcessResult::value(static_cast<double>(k))) << k;
        EXPECT_EQ(run(copy, indices[k]), ProcessResult::value(static_cast<double>(k))) << k;
    }
    // 43 was never registered, so find returns nullptr rather than a neighbour.
    EXPECT_EQ(vm.find(43), nullptr);
    // The largest index is still seen as taken after all the growth above.
    EXPECT_EQ(vm.add_procedure(~ProcedureIndex{0}, ReturnConstant{0}), RegistryError::duplicated(~ProcedureIndex{0}));
}

// Small indices are found through a direct array that grows with the program: procedures
// registered before it reached their index must be found through it as well.
TEST(VMRegistry, EveryIndexIsFoundWhateverTheOrderOfRegistration) {
    // Here 500 and 1000 are registered before any small index, so 1 to 300 arrive after the
    // program already holds larger ones.
    std::vector<ProcedureIndex> late_large = {500, 1000};
    for (ProcedureIndex i = 1; i <= 300; ++i) late_large.push_back(i);
    std::vector<ProcedureIndex> descending;
    // The loop counts 400 down to 1, stopping once i reaches 0, so each index arrives smaller than
    // all before it.
    for (ProcedureIndex i = 400; i >= 1; --i) descending.push_back(i);
    for (const auto& indices : {late_large, descending}) {
        VM vm;
        for (ProcedureIndex i : indices) ASSERT_FALSE(vm.add_procedure(i, ReturnConstant{static_cast<double>(i)}));
        for (ProcedureIndex i : indices) EXPECT_EQ(run(vm, i), ProcessResult::value(static_cast<double>(i))) << i;
        // 0 lies below both lists, 401 just past the descending one, and 499 and 999 in the gaps
        // below 500 and 1000, so none of them is registered.
        for (ProcedureIndex missing : {ProcedureIndex{0}, ProcedureIndex{401}, ProcedureIndex{499}, ProcedureIndex{999}})
            EXPECT_EQ(vm.find(missing), nullptr) << missing;
        // indices.back() is 300 for the first list and 1 for the second; each must be seen as a
        // duplicate however it was stored.
        EXPECT_EQ(vm.add_procedure(indices.back(), ReturnConstant{0}), RegistryError::duplicated(indices.back()));
    }
}

// Procedure 0 gives a plain undefined and 1 an undefined titled "T"; running 3 goes through 2 to
// 1, and the title must come out unchanged.
TEST(VMExecute, UndefinedTitlesPassThroughIdentityChains) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(0, ReturnUndefined{}));
    ASSERT_FALSE(vm.add_procedure(1, ReturnUndefined{"T"}));
    ASSERT_FALSE(vm.add_procedure(2, Identity{1}));
    ASSERT_FALSE(vm.add_procedure(3, Identity{2}));
    EXPECT_EQ(run(vm, 0), ProcessResult::undefined());
    EXPECT_EQ(run(vm, 3), ProcessResult::annotated_undefined("T"));
}

// Running an index that the empty VM lacks gives a titled undefined result instead of failing the
// call.
TEST(VMExecute, MissingEntryBecomesAnErrorResult) {
    VM vm;
    EXPECT_EQ(run(vm, 0), ProcessResult::annotated_undefined("An error occurred"));
}

// A Process starts New with no result and only has one after execute moves it to Finished.
TEST(VMExecute, ProcessGoesThroughItsStates) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(0, ReturnConstant{4.0}));
    Process process(vm, 0);
    EXPECT_EQ(process.state(), ProcessState::New);
    EXPECT_FALSE(process.result());
    process.execute(kDemand);
    EXPECT_EQ(process.state(), ProcessState::Finished);
    EXPECT_EQ(process.result(), ProcessResult::value(4.0));
}

// A chain deep enough to overflow any thread's stack ends as an undefined result instead.
VM deep_identity_chain(ProcedureIndex depth) {
    // Procedure i is Identity of i - 1, so running depth passes through depth identities down to
    // the constant 1.0 at 0. They are registered in ascending order because a procedure is
    // rejected while its subprocedure is missing.
    VM vm;
    EXPECT_FALSE(vm.add_procedure(0, ReturnConstant{1.0}));
    for (ProcedureIndex i = 1; i <= depth; ++i) EXPECT_FALSE(vm.add_procedure(i, Identity{i - 1}));
    return vm;
}

TEST(VMExecute, DeepChainsEndAsUndefinedOnEveryKindOfThread) {
    // A million levels must end with kTooDeepTitle while 1000 still reach 1.0, so the depth limit
    // lies between the two.
    const VM vm = deep_identity_chain(1'000'000);
    EXPECT_EQ(run(vm, 1'000'000), ProcessResult::annotated_undefined(kTooDeepTitle));
    EXPECT_EQ(run(vm, 1000), ProcessResult::value(1.0));

    // A thread with a small stack, as a pool worker or a Python thread may have.
    ProcessResult from_small_thread;
    // The stack size is set to 256 KiB through the attribute before the thread is created, so the
    // depth check must hold with far less stack than the main thread has.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // pthread_create passes a single void*, so Job carries the VM and the output slot; the lambda
    // captures nothing, which lets it convert to the plain function pointer pthread_create takes.
    struct Job {
        const VM* vm;
        ProcessResult* out;
    } job{&vm, &from_small_thread};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      *j->out = j->vm->execute(kDemand, 1'000'000);
                      return nullptr;
                  },
                  &job),
              0);
    // The thread is joined before the attribute is destroyed and before from_small_thread is read;
    // job lives on this stack, so the thread must end first.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(from_small_thread, ProcessResult::annotated_undefined(kTooDeepTitle));

    // 64 pointers to the same demand at the million-level entry; execute_batch must give an empty
    // BatchResult for each, on whatever threads it runs them.
    std::vector<const UnitaryDemand*> demands(64, &kDemand);
    for (const BatchResult& r : execute_batch(vm, 1'000'000, demands)) EXPECT_FALSE(r);
}

// Demand i carries the attribute n = i, so result i equal to i shows that execute_batch returns
// results in the order of its demands.
TEST(VMExecute, BatchKeepsDemandOrder) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(0, GetAttribute{"n"}));
    std::vector<UnitaryDemand> storage;
    // All 10,000 demands are stored before any pointer is taken, since push_back may reallocate
    // and leave earlier pointers dangling.
    for (int i = 0; i < 10'000; ++i) storage.push_back(UnitaryDemand().replace_attr("n", Totalized(i)));
    std::vector<const UnitaryDemand*> demands;
    for (const auto& d : storage) demands.push_back(&d);
    const auto results = execute_batch(vm, 0, demands);
    ASSERT_EQ(results.size(), storage.size());
    for (int i = 0; i < 10'000; ++i) EXPECT_EQ(results[i], BatchResult(i));
}

// name is streamed into the failure message so a failing case can be told apart from the others.
struct ArithmeticCase {
    const char* name;
    ProcessResult got, expected;
};

// In a mixed case the undefined operand's title carries through, and with two undefined operands
// the left one wins, so T - U gives T; dividing by zero gives an infinity with the numerator's
// sign.
TEST(ProcessResultArithmetic, LeftmostUndefinedWinsAndValuesFollowIEEE) {
    const auto v = [](double x) { return ProcessResult::value(x); };
    const auto u = [](const char* t) { return ProcessResult::annotated_undefined(t); };
    const double inf = std::numeric_limits<double>::infinity();
    const ArithmeticCase cases[] = {
        {"value plus undefined", v(1) + u("T"), u("T")},
        {"undefined minus undefined", u("T") - u("U"), u("T")},
        {"undefined times value", u("T") * v(2), u("T")},
        {"one over zero", v(1) / v(0), v(inf)},
        {"minus one over zero", v(-1) / v(0), v(-inf)},
        {"negated undefined", -u("T"), u("T")},
        {"negated value", -v(2), v(-2)},
        {"plain sum", v(2) + v(3), v(5)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    // 0 / 0 is checked apart from the table, as a value that isnan confirms, instead of by
    // equality with an expected result.
    const ProcessResult nan = v(0) / v(0);
    ASSERT_TRUE(nan.is_value());
    EXPECT_TRUE(std::isnan(nan.as_value()));
}

// totalized_cmp treats NaN against any number, and -0.0 against 0.0, as equivalent, while ordinary
// numbers such as -inf and 0 keep their order; totalized_eq therefore finds NaN equal to itself.
TEST(Totalized, UnorderedCountsAsEqual) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(totalized_cmp(nan, 1.0), std::weak_ordering::equivalent);
    EXPECT_EQ(totalized_cmp(1.0, nan), std::weak_ordering::equivalent);
    EXPECT_EQ(totalized_cmp(-0.0, 0.0), std::weak_ordering::equivalent);
    EXPECT_EQ(totalized_cmp(-inf, 0.0), std::weak_ordering::less);
    EXPECT_TRUE(totalized_eq(nan, nan));
    EXPECT_FALSE(totalized_eq(1.0, 2.0));
}

}  // namespace
}  // namespace calvora
