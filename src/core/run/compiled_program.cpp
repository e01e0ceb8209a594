// Laying out a VM's procedures as nodes, and the executor that runs them. Each arm follows the
// interpreter's arm of the same procedure kind step for step (the same order of sub-steps, the
// same first undefined result, the same signals and refusals); only the bookkeeping is lighter.
#include "core/run/compiled_program.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include "core/program/branching.hpp"
#include "core/base/frame.hpp"
#include "core/program/matrix.hpp"
#include "core/base/stack_guard.hpp"
#include "core/run/vm.hpp"

namespace calvora {

namespace {

using Outcome = CompiledProgram::Outcome;
using Node = CompiledProgram::Node;
using Op = CompiledProgram::Op;
using PredicateTest = CompiledProgram::PredicateTest;
using FormulaOp = CompiledProgram::FormulaOp;

// Titles every program may answer with, at fixed ids; 0 is an undefined result without a title.
enum : std::uint32_t { kNoTitle = 0, kNoBranchMatched, kNoMatchingBranch, kBacktrackingTooDeep, kNoMatchingRow, kTooDeep };
// Titles made while a run hands steps over to the interpreter belong to that run alone.
constexpr std::uint32_t kRunTitle = std::uint32_t{1} << 31;
// Marks a matrix row in children_ whose result is a fixed number rather than a compiled formula;
// no formula id can reach it, because ids are indices into formulas_.
constexpr std::uint32_t kFixedRow = std::numeric_limits<std::uint32_t>::max();
// Operands of a float formula held on the C++ stack before formula() switches to a heap vector;
// decimal operands get 16, since each is larger.
constexpr std::size_t kInlineStackDepth = 32;

// The constructors of the executor's outcome: a value carries only its number, an undefined result
// only a title id (kNoTitle for none), and a signal neither.
Outcome value(double x) noexcept { return Outcome{x, 0, Outcome::Value}; }
Outcome undefined(std::uint32_t title) noexcept { return Outcome{0.0, title, Outcome::Undefined}; }
Outcome signal() noexcept { return Outcome{0.0, 0, Outcome::Signal}; }
// Signal and every kind declared after it, the registry error among them, stop a formula or a
// selection at once; an undefined result does not.
bool failed(const Outcome& o) noexcept { return o.kind >= Outcome::Signal; }

// Reads the hardware stack pointer directly on x86-64 and AArch64. The portable fallback takes the
// frame address, which forces the caller to keep a frame.
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
#if defined(__x86_64__)
    std::uintptr_t sp;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    std::uintptr_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

template <class T>
[[gnu::always_inline]] inline bool in_range(const T& x, bool has_lower, const T& lower, bool has_upper,
                                            const T& upper) noexcept {
    // A half-open range with either bound optional: lower 10 and upper 20 hold 10 and 19.5 but not
    // 20; with neither bound every value holds.
    return (!has_lower || lower <= x) && (!has_upper || x < upper);
}

// Date-times as one ordered integer pair, compared without the three-way operator's detour.
[[gnu::always_inline]] inline bool before(const BareDateTime& l, const BareDateTime& r) noexcept {
    // Ordered first by whole seconds and then by nanoseconds, so 5 s 900 ns comes before 6 s 0 ns
    // and after 5 s 100 ns.
    return l.epoch_seconds() < r.epoch_seconds() ||
           (l.epoch_seconds() == r.epoch_seconds() && l.nanosecond() < r.nanosecond());
}
[[gnu::always_inline]] inline bool in_range(const BareDateTime& x, bool has_lower, const BareDateTime& lower,
                                            bool has_upper, const BareDateTime& upper) noexcept {
    // The same half-open rule as for numbers: "not before lower" is lower <= x, and before(x,
    // upper) is x < upper.
    return (!has_lower || !before(x, lower)) && (!has_upper || before(x, upper));
}

// The decimal result of an operation on two literals as a literal, when the float that holds it
// reads back as the same decimal (a short result such as 4.0 - 0.5): then taking the literal at
// its shortest form gives that result exactly, as computing it each time would.
std::optional<double> fold_decimal(BinaryOperator op, double lhs, double rhs) noexcept {
    // Both literals are taken at their shortest decimal form, and the operation runs in decimal
    // arithmetic.
    DecimalOperand x = DecimalOperand::of(lhs);
    x.apply(op, DecimalOperand::of(rhs));
    // The operation left no exact decimal, so the formula keeps the operation and runs it each
    // time.
    if (!x.exact) return std::nullopt;
    const double folded = x.decimal.to_double();
    const std::optional<DecimalNumber> back = DecimalNumber::from_double(folded);
    if (!back) return std::nullopt;
    // Folding is allowed only when the float reads back as exactly the decimal just computed: 4.0
    // - 0.5 gives 3.5, which reads back as 3.5 with a zero difference.
    const std::optional<DecimalNumber> difference = subtract(*back, x.decimal);
    if (!difference || !difference->is_zero()) return std::nullopt;
    return folded;
}

template <class Operand>
[[gnu::always_inline]] inline Operand operand(double x) noexcept {
    // Turns a float into the operand type of the formula being run: unchanged for the float
    // formula, or its decimal form for the decimal one.
    if constexpr (std::is_same_v<Operand, double>) return x;
    else return DecimalOperand::of(x);
}

template <class Operand>
[[gnu::always_inline]] inline void combine(BinaryOperator op, Operand& lhs, const Operand& rhs) noexcept {
    if constexpr (std::is_same_v<Operand, double>) {
        // The four float operations, used both by the executor and by compile_formula when it
        // folds two float literals, so both give the same bits.
        switch (op) {
        case BinaryOperator::Add: lhs = lhs + rhs; break;
        case BinaryOperator::Sub: lhs = lhs - rhs; break;
        case BinaryOperator::Mult: lhs = lhs * rhs; break;
        case BinaryOperator::Div: lhs = lhs / rhs; break;
        }
    } else {
        // The decimal operand does its own arithmetic and keeps track of whether the result is
        // exact.
        lhs.apply(op, rhs);
    }
}

}  // namespace

// One execution: the demand, the titles it made, and the interpreter it hands steps over to.
class CompiledRun {
public:
    // Hints are used only when the scratch has position slots; without a scratch, or with an empty
    // one, every attribute is found by a plain look-up.
    CompiledRun(const CompiledProgram& program, const UnitaryDemand& demand, ProcedureIndex entry,
                CompiledProgram::Scratch* scratch) noexcept
        : p_(program), demand_(demand), entry_(entry),
          hints_(scratch && !scratch->positions.empty() ? scratch->positions.data() : nullptr) {}

    // Runs the node at `position` in `frame`; every step of the program passes through here.
    Outcome run(std::uint32_t position, const ProcessFrame& frame);
    // As run, never as a tail call: every nested step keeps a frame on the stack, so a program too
    // deep for the thread's stack meets the guard rather than running in constant space.
    Outcome nested(std::uint32_t position, const ProcessFrame& frame) {
        const Outcome o = run(position, frame);
        // The empty asm with a memory clobber follows the call, so the call is no longer the last
        // thing done and cannot become a jump.
        asm volatile("" ::: "memory");
        return o;
    }
    // A branch's procedure: a constant is answered in place, a step saved on the commonest leaf.
    Outcome branch(std::uint32_t position, const ProcessFrame& frame) {
        // The constant is answered without entering the dispatcher, so the stack guard is not
        // checked for this step; a constant needs no stack.
        const Node& node = p_.nodes_[position];
        if (node.op == Op::Constant) return value(node.fields.constant.value);
        return nested(position, frame);
    }
    Title title(std::uint32_t id) {
        // A title made during a hand-over is moved out of the run; execute asks for the title of
        // the final outcome once.
        if (id & kRunTitle) return std::move(handover_->titles[id & ~kRunTitle]);
        return p_.titles_[id];
    }

private:
    // Operand is double for the float formula, DecimalOperand for the decimal one, which then
    // rounds by `*rounding`.
    template <class Operand>
    [[gnu::noinline]] Outcome formula(std::uint32_t id, const ProcessFrame& frame,
                                      const std::optional<DecimalRounding>* rounding);
    // Whether one compiled test accepts the demand, or `source` when the branching is on a value;
    // on_value selects the predicate's value form for tests of other kinds.
    [[gnu::always_inline]] bool holds(const PredicateTest& test, double source, bool on_value) const noexcept;
    [[gnu::noinline]] Outcome first_branch(const Node& node, const ProcessFrame& frame, double source, bool on_value);
    [[gnu::noinline]] Outcome leaf_branch(const Node& node, const ProcessFrame& frame);
    [[gnu::noinline]] Outcome backtracking(const Node& node, const ProcessFrame& frame, double source, bool on_value);
    template <bool kDecimal>
    [[gnu::noinline]] Outcome matrix(const Node& node, const ProcessFrame& frame);
    template <bool kMinimum>
    [[gnu::noinline]] Outcome select(const Node& node, const ProcessFrame& frame);
    // The arms the dispatcher hands its steps to, out of line so that it keeps no frame.
    [[gnu::noinline]] Outcome first_step(std::uint32_t position, const ProcessFrame& frame);
    // Hint-first attribute look-up; looked_up_attribute is the full path, and attribute_value
    // turns the found value into a number or the wrong-type title.
    [[gnu::noinline]] Outcome attribute(const Node::Attribute& attribute);
    [[gnu::noinline]] Outcome looked_up_attribute(const Node::Attribute& attribute);
    [[gnu::always_inline]] Outcome attribute_value(const Node::Attribute& attribute, const TypedValue& found);
    [[gnu::noinline]] Outcome variable(const GetVariable& variable, const ProcessFrame& frame);
    template <bool kDefaults>
    [[gnu::noinline]] Outcome scoped(const Node::Scope& scope, const ProcessFrame& frame);
    [[gnu::noinline]] Outcome identity(std::uint32_t sub, const ProcessFrame& frame);
    [[gnu::noinline]] Outcome rounded(const Node::Unary& unary, const ProcessFrame& frame);
    template <bool kCeil>
    [[gnu::noinline]] Outcome whole(std::uint32_t sub, const ProcessFrame& frame);
    [[gnu::noinline]] Outcome value_branch(const Node& node, const ProcessFrame& frame);
    [[gnu::noinline]] Outcome interpret(const Node& node, const ProcessFrame& frame);

    // The compiled program outlives the run, and so do the demand and the scratch behind hints_;
    // the run holds references and a pointer into them.
    const CompiledProgram& p_;
    const UnitaryDemand& demand_;
    ProcedureIndex entry_;
    // Indexed by each attribute node's hint slot and by each matrix's run of slots from its
    // first_hint.
    std::uint32_t* hints_;  // the scratch's positions, or nullptr: plain look-ups
    // Only for the steps handed over to the interpreter, made by the first of them: most runs
    // never need it, and then it costs them one pointer.
    struct Handover {
        // Built on the first hand-over for the VM and this run's entry, then reused for every
        // later hand-over of the same run.
        Process process;
        // Undefined titles from handed-over steps, indexed by the id bits below kRunTitle.
        std::vector<Title> titles;
    };
    // Stays empty, and costs nothing but this pointer, for a run that never meets an Interpret
    // node.
    std::unique_ptr<Handover> handover_;
};

// The dispatcher has no frame of its own: leaves are answered in place and every other step is a
// tail call into its arm, which keeps only what it needs across its sub-steps. The guard reads the
// stack pointer (a frame address would need a frame) and runs on every step, the dispatcher
// being the one way into any step.
Outcome CompiledRun::run(std::uint32_t position, const ProcessFrame& frame) {
    // A limit of 0 means this thread has not learned its stack bound yet; first_step learns it and
    // enters the dispatcher again.
    std::uintptr_t limit = stack_detail::t_limit;
    if (limit == 0) [[unlikely]]
        return first_step(position, frame);
    // The stack grows downward, so a pointer below the limit means too little room is left; the
    // step answers undefined with the too-deep title instead of going deeper.
    if (stack_pointer() < limit) [[unlikely]]
        return undefined(kTooDeep);
    // Nodes are indexed by the procedure's position in the VM, so a position taken from a
    // procedure, a branch or a substep indexes nodes_ directly.
    const Node& node = p_.nodes_[position];
    switch (node.op) {
    // Constants, titled undefined leaves and the quantity are answered here without calling an
    // arm.
    case Op::Constant: return value(node.fields.constant.value);
    case Op::Undefined: return undefined(node.fields.undefined.title);
    case Op::Quantity: return value(demand_.quantity());
    case Op::Attribute: return attribute(node.fields.attribute);
    case Op::Variable: return variable(*node.fields.variable.variable, frame);
    case Op::SetEnv: return scoped<false>(node.fields.scope, frame);
    case Op::SetFallback: return scoped<true>(node.fields.scope, frame);
    case Op::Identity: return identity(node.fields.unary.sub, frame);
    case Op::Round: return rounded(node.fields.unary, frame);
    case Op::Ceil: return whole<true>(node.fields.unary.sub, frame);
    case Op::Floor: return whole<false>(node.fields.unary.sub, frame);
    // The float formula runs with no rounding; the decimal formula passes the node's optional
    // rounding to decimal_result.
    case Op::Formula: return formula<double>(node.fields.formula.code, frame, nullptr);
    case Op::DecimalFormula:
        return formula<DecimalOperand>(node.fields.formula.code, frame, &node.fields.formula.rounding);
    // A branching on the demand has no source value: it passes 0.0 and on_value false, so its
    // value predicates compile to Never.
    case Op::Branch: return first_branch(node, frame, 0.0, false);
    case Op::BacktrackingBranch: return backtracking(node, frame, 0.0, false);
    case Op::ValueBranch:
    case Op::ValueBacktrackingBranch: return value_branch(node, frame);
    case Op::Matrix: return matrix<false>(node, frame);
    case Op::DecimalMatrix: return matrix<true>(node, frame);
    case Op::Minimum: return select<true>(node, frame);
    case Op::Maximum: return select<false>(node, frame);
    case Op::Interpret: return interpret(node, frame);
    }
    // Reached only for an op the switch does not list; such a node is handed to the interpreter.
    return interpret(node, frame);
}

Outcome CompiledRun::first_step(std::uint32_t position, const ProcessFrame& frame) {
    // Runs once per thread, on its first step; afterwards t_limit is non-zero and the dispatcher's
    // check applies.
    stack_detail::learn_limit();
    return run(position, frame);
}

// The usual case first, in a frame that calls nothing and so saves none of its caller's
// registers: the name, short, at the position it had in the last demand. Anything else takes the
// full look-up, which tries that position again on its way.
Outcome CompiledRun::attribute(const Node::Attribute& attribute) {
    if (hints_) {
        const std::string_view name = *attribute.name;
        const AttrMap& attrs = demand_.attrs();
        // The hint is the position this name had in the last demand of the same scratch. An
        // out-of-range hint or a name longer than 16 bytes goes straight to the full look-up.
        if (const std::uint32_t hint = hints_[attribute.hint]; hint < attrs.size() && name.size() <= 16) {
            // Indexing through begin() treats the attribute map as random-access, so checking the
            // guessed entry costs one comparison of names.
            const AttrMap::value_type& guess = attrs.begin()[hint];
            // On a match the value is converted in place; the hint is left as it stands.
            if (same_text(guess.first, name)) return attribute_value(attribute, guess.second);
        }
    }
    return looked_up_attribute(attribute);
}

Outcome CompiledRun::looked_up_attribute(const Node::Attribute& attribute) {
    // With hints, the look-up is given this attribute's hint slot; without them it is a plain
    // search by name.
    const TypedValue* found =
        hints_ ? demand_.find_attr(*attribute.name, hints_[attribute.hint]) : demand_.find_attr(*attribute.name);
    // A missing attribute gives the title made for this name at layout time, not a failure, so a
    // formula goes on to its later sub-steps.
    if (!found) return undefined(attribute.missing_title);
    return attribute_value(attribute, *found);
}

inline Outcome CompiledRun::attribute_value(const Node::Attribute& attribute, const TypedValue& found) {
    // Only a value number_of accepts becomes a number; any other type of value gives the
    // wrong-type title.
    if (const double* number = number_of(found)) return value(*number);
    return undefined(attribute.wrong_type_title);
}

Outcome CompiledRun::variable(const GetVariable& variable, const ProcessFrame& frame) {
    // Never undefined: an unbound name gives the procedure's default_value.
    return value(frame.lookup(variable.name, variable.name_hash).value_or(variable.default_value));
}

template <bool kDefaults>
Outcome CompiledRun::scoped(const Node::Scope& scope, const ProcessFrame& frame) {
    // The link is a local of this arm and stays alive across the nested call that runs in the
    // spawned frame.
    EnvLink link;
    // SetFallback adds defaults, which answer only names nothing else binds; SetEnv adds variables
    // that take precedence.
    return nested(scope.sub, kDefaults ? frame.spawn_with_defaults(*scope.environment, link)
                                       : frame.spawn_with_variables(*scope.environment, link));
}

Outcome CompiledRun::identity(std::uint32_t sub, const ProcessFrame& frame) { return nested(sub, frame); }

Outcome CompiledRun::rounded(const Node::Unary& unary, const ProcessFrame& frame) {
    // Only a value is rounded; an undefined result, a signal or a registry error passes through
    // unchanged.
    Outcome o = run(unary.sub, frame);
    if (o.kind == Outcome::Value) o.value = round(unary.method, o.value, unary.digits);
    return o;
}

template <bool kCeil>
Outcome CompiledRun::whole(std::uint32_t sub, const ProcessFrame& frame) {
    Outcome o = run(sub, frame);
    // std::ceil and std::floor: infinities and NaN come back unchanged, and ceil of -0.5 gives
    // negative zero.
    if (o.kind == Outcome::Value) o.value = kCeil ? std::ceil(o.value) : std::floor(o.value);
    return o;
}

Outcome CompiledRun::value_branch(const Node& node, const ProcessFrame& frame) {
    // The source is evaluated before any test; an undefined, signalling or failed source is
    // returned as it is and no branch is tried.
    const Outcome source = run(node.fields.branching.source, frame);
    if (source.kind != Outcome::Value) return source;
    if (node.op == Op::ValueBacktrackingBranch) return backtracking(node, frame, source.value, true);
    return first_branch(node, frame, source.value, true);
}

template <class Operand>
Outcome CompiledRun::formula(std::uint32_t id, const ProcessFrame& frame,
                             const std::optional<DecimalRounding>* rounding) {
    // The formula's ops are the slice [begin, begin + size) of the shared formula_ops_, and depth
    // is the largest stack it needs.
    const CompiledProgram::FormulaCode& code = p_.formulas_[id];
    // Left uninitialized: zeroing a stack of decimal operands costs more than the commonest
    // formulas do. Every operand is constructed by the push that makes it.
    static_assert(std::is_trivially_copyable_v<Operand> && std::is_trivially_destructible_v<Operand>);
    // Formulas deeper than the inline buffer allocate their stack once per call; code.depth is at
    // least 1, so stack[0] always exists.
    constexpr std::size_t kDepth = std::is_same_v<Operand, double> ? kInlineStackDepth : 16;
    alignas(Operand) std::byte inline_stack[kDepth * sizeof(Operand)];
    std::vector<Operand> heap_stack;
    // The buffer is raw bytes; construct_at on each push starts every operand's life, and the
    // static_assert above allows skipping destruction.
    auto* stack = reinterpret_cast<Operand*>(inline_stack);
    if (code.depth > kDepth) {
        heap_stack.resize(code.depth);
        stack = heap_stack.data();
    }
    std::size_t top = 0;
    // The first undefined leaf decides the result; evaluation goes on for the signals after it.
    bool undefined_seen = false;
    Outcome first_undefined{};
    const FormulaOp* op = p_.formula_ops_.data() + code.begin;
    // Ops are in postfix order: each push adds one operand, each binary op replaces the two
    // topmost with one, and Negate works in place.
    for (const FormulaOp* end = op + code.size; op != end; ++op) {
        switch (op->kind) {
        case FormulaOp::Literal:
            // A decimal literal pairs the float with the DecimalNumber compile_formula stored for
            // it, so it is not parsed again from the float on every run.
            if constexpr (std::is_same_v<Operand, double>) std::construct_at(stack + top++, op->value);
            else std::construct_at(stack + top++, DecimalOperand::of(op->value, p_.decimal_literals_[op->arg]));
            break;
        case FormulaOp::Variable: {
            // An unbound name is undefined here, unlike a GetVariable step; op->arg holds the
            // title id made for this name.
            const std::optional<double> found = frame.lookup(op->variable->name, op->variable->hash);
            if (!found && !undefined_seen) {
                undefined_seen = true;
                first_undefined = undefined(op->arg);
            }
            // A placeholder 0 keeps the stack shape for the ops that follow; the result is
            // discarded because first_undefined is returned.
            std::construct_at(stack + top++, operand<Operand>(found.value_or(0.0)));
            break;
        }
        case FormulaOp::Missing:
            // A substep number outside the procedure's list, its title made at layout time.
            if (!undefined_seen) {
                undefined_seen = true;
                first_undefined = undefined(op->arg);
            }
            std::construct_at(stack + top++, operand<Operand>(0.0));
            break;
        case FormulaOp::Substep:
        case FormulaOp::AttributeSubstep:
        case FormulaOp::LeafBranchSubstep: {
            // An attribute substep and a branching on the demand whose branches are all constants
            // take their lighter arms; any other substep goes through the dispatcher.
            const Outcome o = op->kind == FormulaOp::AttributeSubstep
                                  ? attribute(p_.nodes_[op->arg].fields.attribute)
                              : op->kind == FormulaOp::LeafBranchSubstep
                                  ? leaf_branch(p_.nodes_[op->arg], frame)
                                  : run(op->arg, frame);
            // A signal or a registry error ends the formula at once, even after an undefined leaf:
            // with an unbound x before a signalling $1, the signal is returned.
            if (failed(o)) return o;
            if (o.kind == Outcome::Value) {
                std::construct_at(stack + top++, operand<Operand>(o.value));
            } else {
                if (!undefined_seen) {
                    undefined_seen = true;
                    // The whole outcome is kept so that its title id, possibly a run title from a
                    // hand-over, reaches the caller.
                    first_undefined = o;
                }
                std::construct_at(stack + top++, operand<Operand>(0.0));
            }
            break;
        }
        // Pops the right operand and folds it into the new top: with 6 and 2 on the stack, Div
        // leaves 3.
        case FormulaOp::Add: --top; combine(BinaryOperator::Add, stack[top - 1], stack[top]); break;
        case FormulaOp::Sub: --top; combine(BinaryOperator::Sub, stack[top - 1], stack[top]); break;
        case FormulaOp::Mult: --top; combine(BinaryOperator::Mult, stack[top - 1], stack[top]); break;
        case FormulaOp::Div: --top; combine(BinaryOperator::Div, stack[top - 1], stack[top]); break;
        case FormulaOp::Negate:
            if constexpr (std::is_same_v<Operand, double>) stack[top - 1] = -stack[top - 1];
            else stack[top - 1].negate();
            break;
        }
    }
    // The first undefined leaf wins over any value, matching the left-to-right rule of
    // ProcessResult arithmetic.
    if (undefined_seen) return first_undefined;
    if constexpr (std::is_same_v<Operand, double>) return value(stack[0]);
    else return value(decimal_result(stack[0], *rounding));
}

inline bool CompiledRun::holds(const PredicateTest& test, double source, bool on_value) const noexcept {
    switch (test.kind) {
    case PredicateTest::Kind::Date:
        // Validity and start-date tests compare the demand's dates to half-open ranges of
        // date-times.
        return in_range(demand_.date(), test.has_lower, test.date_lower, test.has_upper, test.date_upper);
    case PredicateTest::Kind::StartDate:
        return in_range(demand_.start_date(), test.has_lower, test.date_lower, test.has_upper, test.date_upper);
    case PredicateTest::Kind::Quantity:
        return in_range(demand_.quantity(), test.has_lower, test.lower, test.has_upper, test.upper);
    // Tests the branching's source value; compile_test gives this kind only to branchings on a
    // value.
    case PredicateTest::Kind::Value: return in_range(source, test.has_lower, test.lower, test.has_upper, test.upper);
    case PredicateTest::Kind::Always: return true;
    case PredicateTest::Kind::Never: return false;
    case PredicateTest::Kind::Other:
        // Any other predicate is asked directly, with the source when the branching is on a value.
        return on_value ? test.predicate->execute_predicate(demand_, source) : test.predicate->execute_predicate(demand_);
    }
    return false;
}

Outcome CompiledRun::first_branch(const Node& node, const ProcessFrame& frame, double source, bool on_value) {
    const PredicateTest* test = p_.tests_.data() + node.fields.branching.first_test;
    for (const PredicateTest* end = test + node.fields.branching.tests; test != end; ++test)
        if (holds(*test, source, on_value)) return branch(test->child, frame);
    // No test held: undefined with the no-branch title, never a signal, even inside a backtracking
    // frame.
    return undefined(kNoBranchMatched);
}

// first_branch for a branching on the demand whose branches are all constants, as a formula's
// sub-step: its tests of the demand's dates and quantity call nothing, so it keeps no registers
// of its caller's. A test of any other kind hands the whole branching to first_branch, which runs
// its tests again from the first; they only read the demand, and those before it held nowhere.
Outcome CompiledRun::leaf_branch(const Node& node, const ProcessFrame& frame) {
    const PredicateTest* test = p_.tests_.data() + node.fields.branching.first_test;
    for (const PredicateTest* end = test + node.fields.branching.tests; test != end; ++test) {
        // Value and other tests may call a predicate or need a source, so the general arm takes
        // over from the first test.
        if (test->kind == PredicateTest::Kind::Value || test->kind == PredicateTest::Kind::Other)
            return first_branch(node, frame, 0.0, false);
        // substep_kind chose this arm only when every branch is a constant node, so the child is
        // read as a constant.
        if (holds(*test, 0.0, false)) return value(p_.nodes_[test->child].fields.constant.value);
    }
    return undefined(kNoBranchMatched);
}

Outcome CompiledRun::backtracking(const Node& node, const ProcessFrame& frame, double source, bool on_value) {
    // No inner frame means the nesting of backtracking frames has reached its limit; the branching
    // then answers undefined with its own title.
    const std::optional<ProcessFrame> inner = frame.spawn_backtracking_frame();
    if (!inner) return undefined(kBacktrackingTooDeep);
    const PredicateTest* test = p_.tests_.data() + node.fields.branching.first_test;
    for (const PredicateTest* end = test + node.fields.branching.tests; test != end; ++test) {
        if (!holds(*test, source, on_value)) continue;
        // The branch runs in the backtracking frame, so a matrix or inner branching below it that
        // finds nothing signals instead of answering undefined.
        const Outcome o = branch(test->child, *inner);
        // Only a signal moves on to the next holding branch; a value, an undefined result or a
        // registry error is final.
        if (o.kind != Outcome::Signal) return o;
    }
    // Every holding branch signalled or none held. Nested inside another backtracking branching,
    // where the inner frame's level is 2 or more, the signal goes up so the outer one tries its
    // next branch; the outermost answers undefined.
    if (inner->backtracking_level() > 1) return signal();
    return undefined(kNoMatchingBranch);
}

// A row's formula is compiled with the row's variables as literals and has no sub-steps, so its
// look-ups only ever ask for names the row's variables do not bind: their layer would never
// answer and is left out. The row's defaults come after everything else binds, so a row without
// any adds no layer either.
template <bool kDecimal>
Outcome CompiledRun::matrix(const Node& node, const ProcessFrame& frame) {
    const Node::Matrix& fields = node.fields.matrix;
    const Matrix& procedure = *fields.matrix;
    // The snapshot reads the matrix's attributes once, using this matrix's run of hint slots when
    // a scratch provides them.
    AttributeSnapshot snapshot(demand_, procedure.attributes(), hints_ ? hints_ + fields.first_hint : nullptr);
    // first_match returns rows().size() when no row matches, so any smaller index is the matching
    // row.
    if (const std::size_t i = procedure.first_match(demand_, snapshot); i < procedure.rows().size()) {
        // The row's compiled formula id, or kFixedRow for a row whose result is a plain number.
        const std::uint32_t formula_id = p_.children_[fields.first_row + i];
        if constexpr (kDecimal) {
            const std::optional<DecimalRounding>& rounding = fields.rounding;
            if (formula_id == kFixedRow)
                return value(round_shortest(std::get<double>(procedure.rows()[i].result), DecimalEvaluation{rounding}));
            const Matrix::RowEnvironments& envs = procedure.row_environments(i);
            // A row without defaults needs no extra layer, so the formula runs in the caller's
            // frame.
            if (envs.defaults.empty()) return formula<DecimalOperand>(formula_id, frame, &rounding);
            EnvLink defaults_link;
            // The row's defaults are added as a fallback layer; the row's variables were already
            // made literals by compile_formula.
            return formula<DecimalOperand>(formula_id, frame.spawn_with_defaults(envs.defaults, defaults_link),
                                           &rounding);
        } else {
            if (formula_id == kFixedRow) return value(std::get<double>(procedure.rows()[i].result));
            const Matrix::RowEnvironments& envs = procedure.row_environments(i);
            if (envs.defaults.empty()) return formula<double>(formula_id, frame, nullptr);
            EnvLink defaults_link;
            return formula<double>(formula_id, frame.spawn_with_defaults(envs.defaults, defaults_link), nullptr);
        }
    }
    // Inside a backtracking frame a miss signals so that the enclosing backtracking branching
    // tries its next branch; elsewhere it is undefined with the no-row title.
    if (frame.backtracking_level() > 0) return signal();
    return undefined(kNoMatchingRow);
}

template <bool kMinimum>
Outcome CompiledRun::select(const Node& node, const ProcessFrame& frame) {
    // Every child runs in order, even after an undefined one, so that a later signal or registry
    // error still ends the selection.
    bool undefined_seen = false, kept_any = false;
    Outcome first_undefined{};
    double kept = 0.0;
    const std::uint32_t* child = p_.children_.data() + node.fields.select.first_child;
    for (const std::uint32_t* end = child + node.fields.select.children; child != end; ++child) {
        const Outcome o = run(*child, frame);
        if (failed(o)) return o;
        if (o.kind == Outcome::Undefined) {
            if (!undefined_seen) {
                undefined_seen = true;
                first_undefined = o;
            }
        } else if (!kept_any || (kMinimum ? o.value < kept : o.value > kept)) {
            kept_any = true;
            kept = o.value;
        }
    }
    // An undefined child makes the whole selection undefined: minimum over 3, undefined and 1
    // gives the undefined result, not 1.
    if (undefined_seen) return first_undefined;
    // With no children nothing is kept, and the result is the value 0.
    return value(kept);
}

Outcome CompiledRun::interpret(const Node& node, const ProcessFrame& frame) {
    // The Process for hand-overs is made lazily, once per run, on this run's VM and entry.
    if (!handover_) handover_.reset(new Handover{Process(p_.vm_, entry_), {}});
    // The interpreter runs the very procedure this node points to, in the executor's current
    // frame, so variables and backtracking levels carry over.
    ProcessOutcome outcome =
        handover_->process.execute_found_in_frame(frame, demand_, *node.fields.interpret.procedure);
    if (auto* result = std::get_if<ProcessResult>(&outcome)) {
        if (result->is_value()) return value(result->as_value());
        // The interpreter's title is kept in the run and its index tagged with kRunTitle, so it
        // cannot collide with the program's own title ids.
        handover_->titles.push_back(result->title_of_undefined());
        return undefined(kRunTitle | static_cast<std::uint32_t>(handover_->titles.size() - 1));
    }
    // A backtracking signal from the interpreter becomes the executor's signal; any other error
    // becomes a registry error.
    if (std::holds_alternative<BacktrackingSignal>(std::get<ProcessError>(outcome))) return signal();
    return Outcome{0.0, 0, Outcome::RegistryError};
}

// ---- laying out ----

CompiledProgram::CompiledProgram(const VM& vm) : vm_(vm) {
    // Pushed in the order of the fixed enum ids, so id 1 is the no-branch title and id 5 the
    // too-deep title; kNoTitle at 0 is an empty Title.
    titles_.push_back(Title{});
    titles_.push_back(Title::fixed(kNoBranchMatchedTitle));
    titles_.push_back(Title::fixed(kNoMatchingBranchTitle));
    titles_.push_back(Title::fixed(kBacktrackingTooDeepTitle));
    titles_.push_back(Title::fixed(kNoMatchingRowTitle));
    titles_.push_back(Title::fixed(kTooDeepTitle));
    // One node per VM position, filled in position order; every cross-reference is a position
    // given by node_of.
    nodes_.resize(vm.size());
    for (std::size_t position = 0; position < vm.size(); ++position) {
        Node node;
        Node::Fields& f = node.fields;
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, ReturnConstant>) {
                    node.op = Op::Constant;
                    f.constant = {p.value};
                } else if constexpr (std::is_same_v<T, ReturnUndefined>) {
                    node.op = Op::Undefined;
                    f.undefined = {title_id(Title(p.title))};
                } else if constexpr (std::is_same_v<T, GetAttribute>) {
                    node.op = Op::Attribute;
                    // Each attribute node gets its own titles and the next hint slot; hints_
                    // counts slots across the whole program.
                    f.attribute = {&p.name, title_id(Title(missing_attribute_title(p.name))),
                                   title_id(Title(wrong_type_title(p.name))), hints_++};
                } else if constexpr (std::is_same_v<T, GetVariable>) {
                    node.op = Op::Variable;
                    f.variable = {&p};
                } else if constexpr (std::is_same_v<T, SetEnv> || std::is_same_v<T, SetFallback>) {
                    node.op = std::is_same_v<T, SetEnv> ? Op::SetEnv : Op::SetFallback;
                    // The scope keeps a pointer to the procedure's environment, so the VM's
                    // procedures must outlive this program.
                    f.scope = {&p.environment, node_of(p.sub)};
                } else if constexpr (std::is_same_v<T, Identity> || std::is_same_v<T, Ceil> ||
                                     std::is_same_v<T, Floor>) {
                    node.op = std::is_same_v<T, Identity> ? Op::Identity : std::is_same_v<T, Ceil> ? Op::Ceil : Op::Floor;
                    // Identity, Ceil and Floor carry only their sub-step; the method and digits
                    // are read only by the Round arm.
                    f.unary = {node_of(p.sub), RoundingMethod::Up, 0};
                } else if constexpr (std::is_same_v<T, Round>) {
                    node.op = Op::Round;
                    f.unary = {node_of(p.sub), p.method, p.digits};
                } else if constexpr (std::is_same_v<T, FormulaProcedure>) {
                    node.op = Op::Formula;
                    // The float formula's substep numbers index p.procedures; no row environment
                    // applies.
                    f.formula = {compile_formula(p.formula.ast(), p.procedures), std::nullopt};
                } else if constexpr (std::is_same_v<T, MatchBranch> || std::is_same_v<T, MatchBacktrackingBranch> ||
                                     std::is_same_v<T, MatchValueBranch>) {
                    bool on_value = false;
                    std::uint32_t source = 0;
                    if constexpr (std::is_same_v<T, MatchValueBranch>) {
                        node.op = p.backtracking ? Op::ValueBacktrackingBranch : Op::ValueBranch;
                        source = node_of(p.source);
                        on_value = true;
                    } else {
                        node.op = std::is_same_v<T, MatchBranch> ? Op::Branch : Op::BacktrackingBranch;
                    }
                    // A branching's tests are a contiguous run of tests_, starting at its
                    // first_test and in the order of its branches.
                    f.branching = {static_cast<std::uint32_t>(tests_.size()),
                                   static_cast<std::uint32_t>(p.branches.size()), source};
                    for (const Branch& branch : p.branches)
                        tests_.push_back(compile_test(branch.predicate, node_of(branch.procedure), on_value));
                } else if constexpr (std::is_same_v<T, DecimalFormulaProcedure>) {
                    node.op = Op::DecimalFormula;
                    // Decimal formulas are compiled with decimal folding and carry the procedure's
                    // decimal rounding.
                    f.formula = {compile_formula(p.formula.ast(), p.procedures, nullptr, true), p.decimal.rounding};
                } else if constexpr (std::is_same_v<T, Matrix> || std::is_same_v<T, DecimalMatrix>) {
                    const Matrix* matrix = nullptr;
                    std::optional<DecimalRounding> rounding;
                    if constexpr (std::is_same_v<T, DecimalMatrix>) {
                        matrix = &p.matrix;
                        rounding = p.decimal.rounding;
                    } else {
                        matrix = &p;
                    }
                    node.op = std::is_same_v<T, Matrix> ? Op::Matrix : Op::DecimalMatrix;
                    const auto first_row = static_cast<std::uint32_t>(children_.size());
                    // The matrix takes the next run of hint slots, one per attribute it reads,
                    // after this node's own first_hint.
                    f.matrix = {matrix, first_row, hints_, rounding};
                    hints_ += static_cast<std::uint32_t>(matrix->attributes().size());
                    // Every row starts as kFixedRow; rows with a formula are then given a compiled
                    // formula id.
                    children_.resize(children_.size() + matrix->rows().size(), kFixedRow);
                    for (std::size_t i = 0; i < matrix->rows().size(); ++i)
                        if (const auto* formula = std::get_if<Formula>(&matrix->rows()[i].result))
                            children_[first_row + i] =
                                compile_formula(formula->ast(), {}, &matrix->row_environments(i).variables,
                                                std::is_same_v<T, DecimalMatrix>);
                } else if constexpr (std::is_same_v<T, GetQuantity>) {
                    node.op = Op::Quantity;
                } else if constexpr (std::is_same_v<T, Minimum> || std::is_same_v<T, Maximum>) {
                    node.op = std::is_same_v<T, Minimum> ? Op::Minimum : Op::Maximum;
                    // The selected procedures become a contiguous run of node positions in
                    // children_, in the procedure's order.
                    f.select = {static_cast<std::uint32_t>(children_.size()),
                                static_cast<std::uint32_t>(p.procedures.size())};
                    for (ProcedureIndex i : p.procedures) children_.push_back(node_of(i));
                } else {
                    // Rare enough to leave to the interpreter.
                    static_assert(std::is_same_v<T, Period>);
                    node.op = Op::Interpret;
                    // Keeps a pointer to the VM's procedure for interpret() to hand over at run
                    // time.
                    f.interpret = {&vm.at_position(position)};
                }
            },
            vm.at_position(position));
        nodes_[position] = node;
    }
}

std::uint32_t CompiledProgram::title_id(Title title) {
    // Every call appends a new title, even a repeated text; the id is its index in titles_.
    titles_.push_back(std::move(title));
    return static_cast<std::uint32_t>(titles_.size() - 1);
}

std::uint32_t CompiledProgram::node_of(ProcedureIndex index) const {
    // The position comes from the procedure's address in the VM, not from its index.
    const Procedure* procedure = vm_.find(index);
    // Registration checked every sub-procedure.
    if (!procedure) throw InternalError("a sub-procedure is missing from the VM");
    return static_cast<std::uint32_t>(vm_.position(procedure));
}

CompiledProgram::PredicateTest CompiledProgram::compile_test(const Predicate& predicate, std::uint32_t child,
                                                    bool on_value) const {
    PredicateTest test;
    test.child = child;
    // The predicate is kept for every test, so a test of kind Other can ask it at run time.
    test.predicate = &predicate;
    const auto dates = [&](PredicateTest::Kind kind, const std::optional<BareDateTime>& lower,
                           const std::optional<BareDateTime>& upper) {
        test.kind = kind;
        // Absent bounds are recorded as flags and the bound fields are left as they stand;
        // in_range never reads a bound whose flag is false.
        test.has_lower = lower.has_value();
        test.has_upper = upper.has_value();
        if (lower) test.date_lower = *lower;
        if (upper) test.date_upper = *upper;
    };
    const auto numbers = [&](PredicateTest::Kind kind, const std::optional<double>& lower, const std::optional<double>& upper) {
        test.kind = kind;
        test.has_lower = lower.has_value();
        test.has_upper = upper.has_value();
        if (lower) test.lower = *lower;
        if (upper) test.upper = *upper;
    };
    if (const auto* p = std::get_if<Predicate::Validity>(&predicate.alternative)) dates(PredicateTest::Kind::Date, p->lower, p->upper);
    else if (const auto* e = std::get_if<Predicate::StartDate>(&predicate.alternative))
        dates(PredicateTest::Kind::StartDate, e->lower, e->upper);
    else if (const auto* q = std::get_if<Predicate::Quantity>(&predicate.alternative))
        numbers(PredicateTest::Kind::Quantity, q->lower, q->upper);
    else if (const auto* v = std::get_if<Predicate::Value>(&predicate.alternative)) {
        // A branching on the demand alone never satisfies a value predicate.
        if (on_value) numbers(PredicateTest::Kind::Value, v->lower, v->upper);
        else test.kind = PredicateTest::Kind::Never;
    } else if (std::holds_alternative<Predicate::Otherwise>(predicate.alternative))
        test.kind = PredicateTest::Kind::Always;
    return test;
}

CompiledProgram::FormulaOp::Kind CompiledProgram::substep_kind(const Node& sub) const noexcept {
    // Attribute substeps take the hint-first attribute arm directly from the formula loop.
    if (sub.op == Op::Attribute) return FormulaOp::AttributeSubstep;
    // Only plain branchings on the demand are candidates for the leaf arm; backtracking and value
    // branchings go through the dispatcher.
    if (sub.op != Op::Branch) return FormulaOp::Substep;
    for (std::uint32_t t = sub.fields.branching.first_test; t < sub.fields.branching.first_test + sub.fields.branching.tests; ++t)
        if (nodes_[tests_[t].child].op != Op::Constant) return FormulaOp::Substep;
    return FormulaOp::LeafBranchSubstep;
}

std::uint32_t CompiledProgram::compile_formula(const AST& ast, const std::vector<ProcedureIndex>& substeps,
                                               const Environment* innermost, bool decimal) {
    FormulaCode code;
    code.begin = static_cast<std::uint32_t>(formula_ops_.size());
    // Whether each operand on the evaluation stack is one literal just emitted: an operation on two
    // such operands is done here, with the same float operation the executor would do.
    std::vector<bool> literal;
    std::size_t depth = 0;
    // Every push grows the simulated stack, and depth records its highest point for the executor's
    // buffer size.
    const auto push = [&](FormulaOp op) {
        formula_ops_.push_back(op);
        literal.push_back(op.kind == FormulaOp::Literal);
        depth = std::max(depth, literal.size());
    };
    // The AST's nodes are read in postfix order, each operation coming after its operands.
    for (const AST::Node& node : ast.nodes()) {
        if (const auto* number = std::get_if<AST::LiteralNumber>(&node)) {
            push(FormulaOp{FormulaOp::Literal, 0, number->value, nullptr});
        } else if (const auto* variable = std::get_if<AST::Variable>(&node)) {
            // The newest overriding layer answers before anything the frame binds.
            if (const double* bound = innermost ? innermost->find(variable->name, variable->hash) : nullptr) {
                push(FormulaOp{FormulaOp::Literal, 0, *bound, nullptr});
                continue;
            }
            // Text fixed by the module's interface, oddities included: keep it byte for byte.
            push(FormulaOp{FormulaOp::Variable, title_id(Title(missing_variable_title(variable->name))), 0,
                           variable});
        } else if (const auto* substep = std::get_if<AST::Substep>(&node)) {
            // Substep numbers count from 1: number 0 or one beyond the list compiles to a Missing
            // op with its own title.
            if (substep->number == 0 || substep->number > substeps.size())
                push(FormulaOp{FormulaOp::Missing, title_id(Title(missing_substep_title(substep->number))),
                               0, nullptr});
            else if (const Node& sub = nodes_[node_of(substeps[substep->number - 1])]; sub.op == Op::Constant)
                push(FormulaOp{FormulaOp::Literal, 0, sub.fields.constant.value, nullptr});  // a constant substep is a literal
            else
                push(FormulaOp{substep_kind(sub), node_of(substeps[substep->number - 1]), 0, nullptr});
        } else if (const auto* binary = std::get_if<AST::BinaryOperation>(&node)) {
            const std::size_t n = literal.size();
            std::optional<double> folded;
            // Both operands are literals: for 2 * 3 the ops Literal 2, Literal 3 become one
            // Literal 6, and no Mult op is emitted.
            if (literal[n - 1] && literal[n - 2]) {
                const double lhs = formula_ops_[formula_ops_.size() - 2].value;
                const double rhs = formula_ops_.back().value;
                // The float formula always folds, with the executor's own combine; the decimal one
                // folds only when fold_decimal says the float reads back exactly.
                folded = decimal ? fold_decimal(binary->op, lhs, rhs) : std::optional<double>(lhs);
                if (!decimal) combine(binary->op, *folded, rhs);
            }
            if (folded) {
                const double lhs = *folded;
                formula_ops_.pop_back();
                // The left literal takes the folded value and the right one is dropped, so the
                // simulated stack shrinks by one as a binary op would.
                formula_ops_.back().value = lhs;
                literal.pop_back();
                continue;
            }
            FormulaOp::Kind kind = FormulaOp::Add;
            switch (binary->op) {
            case BinaryOperator::Add: kind = FormulaOp::Add; break;
            case BinaryOperator::Sub: kind = FormulaOp::Sub; break;
            case BinaryOperator::Mult: kind = FormulaOp::Mult; break;
            case BinaryOperator::Div: kind = FormulaOp::Div; break;
            }
            formula_ops_.push_back(FormulaOp{kind, 0, 0, nullptr});
            // After an emitted operation its result is on the stack and is no longer a literal, so
            // it cannot be folded further.
            literal.pop_back();
            literal.back() = false;
        } else {
            if (literal.back()) {  // exact in decimal too: a float's negation reads as its negation
                // A literal operand is negated in place and no Negate op is emitted.
                formula_ops_.back().value = -formula_ops_.back().value;
                continue;
            }
            formula_ops_.push_back(FormulaOp{FormulaOp::Negate, 0, 0, nullptr});
        }
    }
    if (decimal) {
        // Decimal literals are numbered after all folding, so each final literal op gets the
        // decimal form of its final value in decimal_literals_.
        for (std::size_t i = code.begin; i < formula_ops_.size(); ++i) {
            if (formula_ops_[i].kind != FormulaOp::Literal) continue;
            formula_ops_[i].arg = static_cast<std::uint32_t>(decimal_literals_.size());
            decimal_literals_.push_back(DecimalNumber::from_double(formula_ops_[i].value));
        }
    }
    code.size = static_cast<std::uint32_t>(formula_ops_.size()) - code.begin;
    // A formula is given a depth of at least 1, so the executor's stack always has a slot for
    // stack[0].
    code.depth = static_cast<std::uint32_t>(std::max<std::size_t>(depth, 1));
    formulas_.push_back(code);
    // The formula's id is its index in formulas_.
    return static_cast<std::uint32_t>(formulas_.size() - 1);
}

// ---- running ----

ProcessResult CompiledProgram::execute(const UnitaryDemand& demand, ProcedureIndex entry, Scratch* scratch) const {
    // An entry missing from the VM is left to the interpreter, which produces its outcome.
    const Procedure* procedure = vm_.find(entry);
    if (!procedure) return vm_.interpret(demand, entry);
    CompiledRun run(*this, demand, entry, scratch);
    // A run always starts from an empty root frame.
    const Outcome o = run.run(static_cast<std::uint32_t>(vm_.position(procedure)), ProcessFrame{});
    switch (o.kind) {
    case Outcome::Value: return ProcessResult::value(o.value);
    // run.title resolves both program titles and titles made by hand-overs in this run.
    case Outcome::Undefined: return ProcessResult::undefined_titled(run.title(o.title));
    // A registry error met by a hand-over becomes an undefined result with the fixed error title.
    case Outcome::RegistryError: return ProcessResult::fixed_undefined(kErrorTitle);
    default:
        // A backtracking signal reaching the entry point means no backtracking branching caught
        // it.
        throw InternalError(kEscapedSignalMessage);
    }
}

std::optional<double> CompiledProgram::execute_value(const UnitaryDemand& demand, ProcedureIndex entry,
                                                     Scratch* scratch) const {
    std::uint32_t node = Scratch::kNoNode;
    // The scratch remembers the last entry it resolved, so repeated runs of the same entry skip
    // the VM look-up.
    if (scratch && scratch->entry == entry) [[likely]]
        node = scratch->node;
    if (node == Scratch::kNoNode) {
        // An entry that is not registered is never kept: each run asks the interpreter.
        const Procedure* procedure = vm_.find(entry);
        // An unregistered entry is run by the interpreter each time and is never cached in the
        // scratch.
        if (!procedure) {
            const ProcessResult result = vm_.interpret(demand, entry);
            return result.is_value() ? std::optional<double>(result.as_value()) : std::nullopt;
        }
        node = static_cast<std::uint32_t>(vm_.position(procedure));
        if (scratch) {
            // The cache is updated only after the entry is found, so a scratch never records an
            // unregistered entry.
            scratch->entry = entry;
            scratch->node = node;
        }
    }
    CompiledRun run(*this, demand, entry, scratch);
    const Outcome o = run.run(node, ProcessFrame{});
    if (o.kind == Outcome::Value) return o.value;
    // A registry error and an undefined result both become nullopt; an escaped signal throws, as
    // in execute.
    if (o.kind == Outcome::Signal) throw InternalError(kEscapedSignalMessage);
    return std::nullopt;
}

}  // namespace calvora
