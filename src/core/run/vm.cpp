// Registry checks, the process life cycle and the executor: the central dispatch and one arm per
// procedure variant. Every arm lives here, so the data files (demand, environment, rounding,
// formula, matrix) know nothing of the machine that runs them; an arm reads its procedure's data
// through their plain interfaces and runs sub-procedures through Process::execute_in_frame.
#include "core/run/vm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/program/branching.hpp"
#include "core/run/compiled_program.hpp"
#include "core/formulae/evaluate.hpp"
#include "core/base/stack_guard.hpp"
#include "core/run/outcome_cache.hpp"

namespace calvora {

namespace {
// Indices below this always go into the direct array, whatever the number of procedures.
constexpr std::size_t kDirectMin = 64;

std::uint64_t next_version() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

VM VM::with_capacity(std::size_t capacity) {
    VM vm;
    vm.procedures_.reserve(capacity);
    vm.grow_table(capacity * 2);
    return vm;
}

void VM::grow_table(std::size_t min_capacity) {
    std::size_t capacity = 16;
    unsigned shift = 60;
    while (capacity < min_capacity) {
        capacity *= 2;
        --shift;
    }
    // An empty table of that size; the caller inserts the entries.
    keys_.assign(capacity, 0);
    slots_.assign(capacity, 0);
    shift_ = shift;
}

std::optional<RegistryError> VM::has_procedure(ProcedureIndex index) const {
    if (find(index)) return std::nullopt;
    return RegistryError::missing(index);
}

std::optional<RegistryError> VM::has_all_procedures(std::span<const ProcedureIndex> indices) const {
    for (ProcedureIndex i : indices)
        if (auto error = has_procedure(i)) return error;
    return std::nullopt;
}

std::optional<RegistryError> VM::vm_has_subprocedures(const Procedure& procedure) const {
    std::optional<RegistryError> error;
    for_each_subprocedure(procedure, [&](ProcedureIndex i) {
        error = has_procedure(i);
        return !error;
    });
    return error;
}

std::optional<RegistryError> VM::add_procedure(ProcedureIndex index, Procedure procedure) {
    if (auto error = vm_has_subprocedures(procedure)) return error;
    if (find(index)) return RegistryError::duplicated(index);
    if ((procedures_.size() + 1) * 2 > keys_.size()) {
        // Rebuild at twice the size from the old table's entries.
        std::vector<ProcedureIndex> old_keys = std::move(keys_);
        std::vector<std::uint32_t> old_slots = std::move(slots_);
        keys_.clear();
        slots_.clear();
        grow_table(std::max<std::size_t>(16, old_keys.size() * 2));
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (!old_slots[i]) continue;
            std::size_t j = probe_start(old_keys[i]);
            while (slots_[j]) j = (j + 1) & (keys_.size() - 1);
            keys_[j] = old_keys[i];
            slots_[j] = old_slots[i];
        }
    }
    procedures_.push_back(std::move(procedure));
    std::size_t j = probe_start(index);
    while (slots_[j]) j = (j + 1) & (keys_.size() - 1);
    keys_[j] = index;
    slots_[j] = static_cast<std::uint32_t>(procedures_.size());
    if (index < kDirectMin + 4 * procedures_.size()) {
        if (index >= direct_.size()) {
            // Indices registered earlier that the larger array now covers move in too.
            direct_.resize(std::max<std::size_t>(index + 1, direct_.size() * 2), 0);
            for (std::size_t k = 0; k < keys_.size(); ++k)
                if (slots_[k] && keys_[k] < direct_.size()) direct_[keys_[k]] = slots_[k];
        }
        direct_[index] = slots_[j];
    }
    version_ = next_version();
    compiled_.reset();
    return std::nullopt;
}

const Procedure* VM::find_hashed(ProcedureIndex index) const noexcept {
    if (keys_.empty()) return nullptr;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t j = probe_start(index);; j = (j + 1) & mask) {
        const std::uint32_t slot = slots_[j];
        if (!slot) return nullptr;
        if (keys_[j] == index) return &procedures_[slot - 1];
    }
}

CompiledCache::CompiledCache() noexcept : ready_(nullptr) {}
CompiledCache::~CompiledCache() = default;

const CompiledProgram& CompiledCache::get(const VM& vm) const {
    if (const CompiledProgram* ready = ready_.load(std::memory_order_acquire)) [[likely]]
        return *ready;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!owned_) {
        owned_ = std::make_unique<CompiledProgram>(vm);
        ready_.store(owned_.get(), std::memory_order_release);
    }
    return *owned_;
}

void CompiledCache::reset() noexcept {
    ready_.store(nullptr, std::memory_order_relaxed);
    owned_.reset();
}

ProcessResult VM::execute(const UnitaryDemand& demand, ProcedureIndex entry) const {
    return compiled_.get(*this).execute(demand, entry);
}

std::optional<double> VM::execute_value(const UnitaryDemand& demand, ProcedureIndex entry) const {
    return compiled_.get(*this).execute_value(demand, entry);
}

ProcessResult VM::interpret(const UnitaryDemand& demand, ProcedureIndex entry) const {
    return run(demand, entry, nullptr, nullptr);
}

ProcessResult VM::execute(const UnitaryDemand& demand, ProcedureIndex entry, Trace& trace) const {
    return run(demand, entry, &trace, nullptr);
}

ProcessResult VM::execute(const UnitaryDemand& demand, ProcedureIndex entry, OutcomeCache& reuse) const {
    return run(demand, entry, nullptr, &reuse);
}

ProcessResult VM::run(const UnitaryDemand& demand, ProcedureIndex entry, Trace* trace, OutcomeCache* reuse) const {
    Process process(*this, entry, trace, reuse);
    process.execute(demand);
    return *std::move(process).result();
}

// ---- dispatch arms, one per procedure variant ----

namespace {

ProcessOutcome execute_procedure(const Process&, const ReturnConstant& procedure, const ProcessFrame&,
                                 const UnitaryDemand&) {
    return ProcessResult::value(procedure.value);
}

ProcessOutcome execute_procedure(const Process&, const ReturnUndefined& procedure, const ProcessFrame&,
                                 const UnitaryDemand&) {
    return ProcessResult::undefined(procedure.title);
}

ProcessOutcome execute_procedure(const Process& process, const Identity& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return process.execute_in_frame(frame, demand, procedure.sub);
}

// A number from the demand's attributes.
ProcessOutcome execute_procedure(const Process&, const GetAttribute& procedure, const ProcessFrame&,
                                 const UnitaryDemand& demand) {
    const TypedValue* value = demand.find_attr(procedure.name);
    if (!value) return ProcessResult::annotated_undefined(missing_attribute_title(procedure.name));
    if (const double* number = number_of(*value)) return ProcessResult::value(*number);
    return ProcessResult::annotated_undefined(wrong_type_title(procedure.name));
}

ProcessOutcome execute_procedure(const Process&, const GetVariable& procedure, const ProcessFrame& frame,
                                 const UnitaryDemand&) {
    return ProcessResult::value(frame.lookup(procedure.name, procedure.name_hash).value_or(procedure.default_value));
}

// The environment arms bind around their sub-procedure; the link lives on this step's stack,
// which outlives every step run in the spawned frame.
ProcessOutcome execute_procedure(const Process& process, const SetEnv& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    EnvLink link;
    return process.execute_in_frame(frame.spawn_with_variables(procedure.environment, link), demand,
                                    procedure.sub);
}

ProcessOutcome execute_procedure(const Process& process, const SetFallback& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    EnvLink link;
    return process.execute_in_frame(frame.spawn_with_defaults(procedure.environment, link), demand,
                                    procedure.sub);
}

// The rounding arms run their sub-procedure in the same frame and round a value it returns;
// errors and undefined results pass through untouched.
template <class Apply>
ProcessOutcome apply_to_value(const Process& process, ProcedureIndex sub, const ProcessFrame& frame,
                              const UnitaryDemand& demand, Apply apply) {
    ProcessOutcome outcome = process.execute_in_frame(frame, demand, sub);
    if (const auto* result = std::get_if<ProcessResult>(&outcome); result && result->is_value())
        return ProcessResult::value(apply(result->as_value()));
    return outcome;
}

ProcessOutcome execute_procedure(const Process& process, const Round& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return apply_to_value(process, procedure.sub, frame, demand, [&](double x) {
        return round(procedure.method, x, procedure.digits);
    });
}

// Ceil and floor stay on the float: infinities and NaN come back unchanged, and the ceiling of a
// value between -1 and 0 is negative zero.
ProcessOutcome execute_procedure(const Process& process, const Ceil& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return apply_to_value(process, procedure.sub, frame, demand,
                          [](double x) { return std::ceil(x); });
}

ProcessOutcome execute_procedure(const Process& process, const Floor& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return apply_to_value(process, procedure.sub, frame, demand,
                          [](double x) { return std::floor(x); });
}

ProcessOutcome execute_procedure(const Process& process, const FormulaProcedure& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return process.execute_formula(procedure.formula, frame, demand, procedure.procedures);
}

// What decides whether a branch holds: the demand, or the demand and a value computed first.
struct OnDemand {
    const UnitaryDemand& demand;
    bool operator()(const Branch& branch) const noexcept { return branch.predicate.execute_predicate(demand); }
};
struct OnValue {
    const UnitaryDemand& demand;
    double value;
    bool operator()(const Branch& branch) const noexcept { return branch.predicate.execute_predicate(demand, value); }
};

// The first branch whose predicate holds runs in `frame`; its outcome is returned unchanged.
// No branch holds: undefined "No branch matched", never a signal.
template <class Holds>
ProcessOutcome run_first_branch(const Process& process, std::span<const Branch> branches, const ProcessFrame& frame,
                                const UnitaryDemand& demand, Holds holds) {
    for (const Branch& branch : branches) {
        if (!holds(branch)) continue;
        if (Trace* trace = process.trace()) [[unlikely]]
            trace->note_branch(static_cast<std::size_t>(&branch - branches.data()));
        return process.execute_in_frame(frame, demand, branch.procedure);
    }
    return ProcessResult::fixed_undefined(kNoBranchMatchedTitle);
}

ProcessOutcome execute_procedure(const Process& process, const MatchBranch& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return run_first_branch(process, procedure.branches, frame, demand, OnDemand{demand});
}

// The branches run in a frame one level deeper. Branches whose predicate holds run in turn until
// one answers with a result or a registry error; a backtracking signal moves on to the next.
// Exhausted: a signal when another backtracking branching encloses this one (level > 1), else
// undefined "No matching branch".
template <class Holds>
ProcessOutcome run_branches_backtracking(const Process& process, std::span<const Branch> branches,
                                         const ProcessFrame& frame, const UnitaryDemand& demand, Holds holds) {
    const std::optional<ProcessFrame> inner = frame.spawn_backtracking_frame();
    if (!inner) return ProcessResult::fixed_undefined(kBacktrackingTooDeepTitle);
    for (const Branch& branch : branches) {
        if (!holds(branch)) continue;
        ProcessOutcome outcome = process.execute_in_frame(*inner, demand, branch.procedure);
        const auto* error = std::get_if<ProcessError>(&outcome);
        if (!error || !std::holds_alternative<BacktrackingSignal>(*error)) {
            if (Trace* trace = process.trace()) [[unlikely]]
                trace->note_branch(static_cast<std::size_t>(&branch - branches.data()));
            return outcome;
        }
        if (Trace* trace = process.trace()) [[unlikely]]
            trace->note_backtrack();
    }
    // Level 1 is the outermost backtracking branching on this path: nobody is left to catch a
    // signal, so the miss is final.
    if (inner->backtracking_level() > 1) return ProcessError{BacktrackingSignal{}};
    return ProcessResult::fixed_undefined(kNoMatchingBranchTitle);
}

ProcessOutcome execute_procedure(const Process& process, const MatchBacktrackingBranch& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return run_branches_backtracking(process, procedure.branches, frame, demand, OnDemand{demand});
}

// The source runs first, in the caller's frame: its undefined result or its error (a signal to
// an enclosing backtracking branching) is the outcome. Then the branches as the branchings on the
// demand run theirs.
ProcessOutcome execute_procedure(const Process& process, const MatchValueBranch& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    ProcessOutcome source = process.execute_in_frame(frame, demand, procedure.source);
    if (is_error(source) || std::get<ProcessResult>(source).is_undefined()) return source;
    const OnValue holds{demand, std::get<ProcessResult>(source).as_value()};
    if (procedure.backtracking) return run_branches_backtracking(process, procedure.branches, frame, demand, holds);
    return run_first_branch(process, procedure.branches, frame, demand, holds);
}

// The first matching row's result, evaluated in `frame`; with no matching row, a backtracking
// signal under a backtracking branching (level > 0) and undefined "Not matched row in matrix"
// otherwise.
// With `decimal`, the row's result computes as a decimal formula's does (a fixed result is rounded
// at its shortest decimal form).
ProcessOutcome run_matrix(const Process& process, const Matrix& procedure, const ProcessFrame& frame,
                          const UnitaryDemand& demand, const DecimalEvaluation* decimal) {
    AttributeSnapshot snapshot(demand, procedure.attributes());
    if (const std::size_t i = procedure.first_match(demand, snapshot); i < procedure.rows().size()) {
        const MatrixRow& row = procedure.rows()[i];
        if (Trace* trace = process.trace()) [[unlikely]]
            trace->note_row(i);
        if (const double* fixed = std::get_if<double>(&row.result))
            return ProcessResult::value(decimal ? round_shortest(*fixed, *decimal) : *fixed);
        const Matrix::RowEnvironments& envs = procedure.row_environments(i);
        // Matrix formulas have no substeps: registration refuses them.
        return process.execute_formula_with_envs(std::get<Formula>(row.result), envs.variables, envs.defaults,
                                                 frame, demand, {}, decimal);
    }
    // Level 0: no backtracking branching encloses this matrix, so the miss is the answer.
    if (frame.backtracking_level() > 0) return ProcessError{BacktrackingSignal{}};
    return ProcessResult::fixed_undefined(kNoMatchingRowTitle);
}

ProcessOutcome execute_procedure(const Process& process, const Matrix& procedure, const ProcessFrame& frame,
                                 const UnitaryDemand& demand) {
    return run_matrix(process, procedure, frame, demand, nullptr);
}

ProcessOutcome execute_procedure(const Process& process, const DecimalMatrix& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return run_matrix(process, procedure.matrix, frame, demand, &procedure.decimal);
}

ProcessOutcome execute_procedure(const Process& process, const DecimalFormulaProcedure& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    return process.execute_formula(procedure.formula, frame, demand, procedure.procedures, &procedure.decimal);
}

ProcessOutcome execute_procedure(const Process&, const GetQuantity&, const ProcessFrame&,
                                 const UnitaryDemand& demand) {
    return ProcessResult::value(demand.quantity());
}

ProcessOutcome execute_procedure(const Process&, const Period& procedure, const ProcessFrame&,
                                 const UnitaryDemand& demand) {
    return ProcessResult::value(period_length(procedure, demand));
}

// Runs every sub-procedure in order and keeps the value that `better` prefers to the one kept so
// far. Errors and undefined results follow the formula arithmetic: an error ends the run at once,
// and otherwise the first undefined result wins.
template <class Better>
ProcessOutcome select_value(const Process& process, std::span<const ProcedureIndex> procedures,
                            const ProcessFrame& frame, const UnitaryDemand& demand, Better better) {
    std::optional<ProcessResult> first_undefined;
    std::optional<double> kept;
    for (ProcedureIndex index : procedures) {
        ProcessOutcome outcome = process.execute_in_frame(frame, demand, index);
        if (is_error(outcome)) return outcome;
        ProcessResult& result = std::get<ProcessResult>(outcome);
        if (result.is_undefined()) {
            if (!first_undefined) first_undefined = std::move(result);
        } else if (!kept || better(result.as_value(), *kept)) {
            kept = result.as_value();
        }
    }
    if (first_undefined) return std::move(*first_undefined);
    // Registration refuses an empty list, so a value was kept.
    return ProcessResult::value(kept.value_or(0.0));
}

ProcessOutcome execute_procedure(const Process& process, const Minimum& procedure, const ProcessFrame& frame,
                                 const UnitaryDemand& demand) {
    return select_value(process, procedure.procedures, frame, demand, [](double x, double kept) { return x < kept; });
}

ProcessOutcome execute_procedure(const Process& process, const Maximum& procedure, const ProcessFrame& frame,
                                 const UnitaryDemand& demand) {
    return select_value(process, procedure.procedures, frame, demand, [](double x, double kept) { return x > kept; });
}

}  // namespace


void Process::execute(const UnitaryDemand& demand) {
    state_ = ProcessState::Running;
    ProcessOutcome outcome = execute_in_frame(ProcessFrame{}, demand, procedure_);
    if (auto* result = std::get_if<ProcessResult>(&outcome)) {
        result_ = std::move(*result);
    } else if (std::holds_alternative<RegistryError>(std::get<ProcessError>(outcome))) {
        result_ = ProcessResult::fixed_undefined(kErrorTitle);
    } else {
        // Only a backtracking branch raises the level that allows a signal, and the outermost
        // one answers with a result, so a signal here means the engine itself is broken.
        throw InternalError(kEscapedSignalMessage);
    }
    state_ = ProcessState::Finished;
}

ProcessOutcome Process::execute_in_frame(const ProcessFrame& frame, const UnitaryDemand& demand,
                                         ProcedureIndex index) const {
    if (stack_exhausted()) [[unlikely]] {
        ++refusals_;
        return ProcessResult::fixed_undefined(kTooDeepTitle);
    }
    const Procedure* procedure = vm_.find(index);
    if (!procedure) return ProcessError{RegistryError::missing(index)};
    if (trace_) [[unlikely]]
        return execute_traced(*procedure, frame, demand, index);
    if (reuse_) return execute_reusing(*procedure, frame, demand);
    return std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); },
                      *procedure);
}

ProcessOutcome Process::execute_found_in_frame(const ProcessFrame& frame, const UnitaryDemand& demand,
                                               const Procedure& procedure) const {
    return std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); }, procedure);
}

// Out of line so that the untraced dispatch above stays as small as it was.
[[gnu::noinline]] ProcessOutcome Process::execute_traced(const Procedure& procedure, const ProcessFrame& frame,
                                                         const UnitaryDemand& demand, ProcedureIndex index) const {
    const std::size_t handle = trace_->enter(index, procedure_kind_name(procedure));
    ProcessOutcome outcome =
        std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); }, procedure);
    trace_->leave(handle, outcome);
    return outcome;
}

ProcessOutcome Process::execute_reusing(const Procedure& procedure, const ProcessFrame& frame,
                                       const UnitaryDemand& demand) const {
    const std::int32_t memo = reuse_->memo_at(vm_.position(&procedure));
    if (memo < 0)
        return std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); }, procedure);
    OutcomeCache::Entry& kept = reuse_->entry(memo);
    const std::uint8_t level = frame.backtracking_level();
    if (kept.kind != OutcomeCache::Empty && kept.level == level) return reuse_->outcome(kept);
    const std::uint32_t refusals = refusals_;
    ProcessOutcome outcome =
        std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); }, procedure);
    // An outcome shaped by where this thread's stack ends is not the procedure's own: another
    // thread, or another depth, could go further.
    if (refusals_ == refusals) reuse_->keep(kept, outcome, level);
    return outcome;
}

ProcessOutcome Process::execute_formula(const Formula& formula, const ProcessFrame& frame,
                                        const UnitaryDemand& demand,
                                        std::span<const ProcedureIndex> procedures,
                                        const DecimalEvaluation* decimal) const {
    const auto run = [&](ProcedureIndex index) { return execute_in_frame(frame, demand, index); };
    if (decimal) [[unlikely]]
        return evaluate_ast_decimal(formula.ast(), frame, procedures, SubstepRunner(run), decimal->rounding);
    return evaluate_ast(formula.ast(), frame, procedures, SubstepRunner(run));
}

ProcessOutcome Process::execute_formula_with_envs(const Formula& formula, const Environment& variables,
                                                  const Environment& defaults, const ProcessFrame& frame,
                                                  const UnitaryDemand& demand,
                                                  std::span<const ProcedureIndex> procedures,
                                                  const DecimalEvaluation* decimal) const {
    // Variables override the frame; defaults then fill only what neither binds.
    EnvLink variables_link;
    EnvLink defaults_link;
    const ProcessFrame with_variables = frame.spawn_with_variables(variables, variables_link);
    const ProcessFrame layered = with_variables.spawn_with_defaults(defaults, defaults_link);
    return execute_formula(formula, layered, demand, procedures, decimal);
}

namespace {

constexpr std::string_view kind_name(const ReturnConstant&) { return "constant"; }
constexpr std::string_view kind_name(const ReturnUndefined&) { return "undefined"; }
constexpr std::string_view kind_name(const GetAttribute&) { return "attribute"; }
constexpr std::string_view kind_name(const GetVariable&) { return "variable"; }
constexpr std::string_view kind_name(const SetEnv&) { return "environment"; }
constexpr std::string_view kind_name(const SetFallback&) { return "fallback"; }
constexpr std::string_view kind_name(const Identity&) { return "identity"; }
constexpr std::string_view kind_name(const Round&) { return "round"; }
constexpr std::string_view kind_name(const Ceil&) { return "ceil"; }
constexpr std::string_view kind_name(const Floor&) { return "floor"; }
constexpr std::string_view kind_name(const FormulaProcedure&) { return "formula"; }
constexpr std::string_view kind_name(const MatchBranch&) { return "branch"; }
constexpr std::string_view kind_name(const MatchBacktrackingBranch&) { return "backtracking_branch"; }
constexpr std::string_view kind_name(const Matrix&) { return "matrix"; }
constexpr std::string_view kind_name(const DecimalFormulaProcedure&) { return "decimal_formula"; }
constexpr std::string_view kind_name(const DecimalMatrix&) { return "decimal_matrix"; }
constexpr std::string_view kind_name(const GetQuantity&) { return "quantity"; }
constexpr std::string_view kind_name(const Period& p) { return p.unit == Period::Unit::Days ? "days" : "months"; }
constexpr std::string_view kind_name(const Minimum&) { return "min"; }
constexpr std::string_view kind_name(const Maximum&) { return "max"; }
constexpr std::string_view kind_name(const MatchValueBranch&) { return "value_branch"; }

}  // namespace

std::string_view procedure_kind_name(const Procedure& procedure) noexcept {
    return std::visit([](const auto& p) { return kind_name(p); }, procedure);
}

}  // namespace calvora
