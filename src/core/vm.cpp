// Registry checks, the process life cycle and the central dispatch, with the arms of the
// simplest variants.
#include "core/vm.hpp"

#include "core/stack_guard.hpp"

namespace calvora {

VM VM::with_capacity(std::size_t capacity) {
    VM vm;
    // This only reserves room for `capacity` procedures; nothing is registered.
    vm.procedures_.reserve(capacity);
    return vm;
}

std::optional<VMError> VM::has_procedure(ProcedureIndex index) const {
    if (procedures_.contains(index)) return std::nullopt;
    return VMError::missing(index);
}

std::optional<VMError> VM::has_all_procedures(std::span<const ProcedureIndex> indices) const {
    // Indices are checked in the given order, and the first missing one is the error returned.
    for (ProcedureIndex i : indices)
        if (auto error = has_procedure(i)) return error;
    return std::nullopt;
}

std::optional<VMError> VM::vm_has_subprocedures(const Procedure& procedure) const {
    std::optional<VMError> error;
    // The callback records each check and returns false once a subprocedure is missing.
    for_each_subprocedure(procedure, [&](ProcedureIndex i) {
        error = has_procedure(i);
        return !error;
    });
    return error;
}

std::optional<VMError> VM::add_procedure(ProcedureIndex index, Procedure procedure) {
    // Every subprocedure must already be registered, so a procedure naming its own index is
    // refused as missing. The missing check comes before the duplicate check.
    if (auto error = vm_has_subprocedures(procedure)) return error;
    if (procedures_.contains(index)) return VMError::duplicated(index);
    procedures_.emplace(index, std::move(procedure));
    return std::nullopt;
}

const Procedure* VM::find(ProcedureIndex index) const noexcept {
    auto it = procedures_.find(index);
    // The result is null for an unknown index.
    return it == procedures_.end() ? nullptr : &it->second;
}

ProcessResult VM::execute(const UnitaryDemand& demand, ProcedureIndex entry) const {
    // Each call prices through a fresh Process, and execute leaves a result on every path that
    // does not throw.
    Process process(*this, entry);
    process.execute(demand);
    return *std::move(process).result();
}

void Process::execute(const UnitaryDemand& demand) {
    state_ = ProcessState::Running;
    // The entry runs in an empty root frame.
    ProcessOutcome outcome = execute_in_frame(ProcessFrame{}, demand, procedure_);
    if (auto* result = std::get_if<ProcessResult>(&outcome)) {
        result_ = std::move(*result);
    } else if (std::holds_alternative<VMError>(std::get<ProcessError>(outcome))) {
        result_ = ProcessResult::annotated_undefined("An error occurred");
    } else {
        // Only a backtracking branch raises the level that allows a signal, and the outermost
        // one answers with a result, so a signal here means the engine itself is broken.
        throw InternalError("We should get a backtracking signal here!");
    }
    state_ = ProcessState::Finished;
}

ProcessOutcome Process::execute_in_frame(const ProcessFrame& frame, const UnitaryDemand& demand,
                                         ProcedureIndex index) const {
    // Deep nesting ends in an undefined result titled kTooDeepTitle instead of overrunning the
    // stack.
    if (stack_exhausted()) return ProcessResult::annotated_undefined(kTooDeepTitle);
    const Procedure* procedure = vm_.find(index);
    if (!procedure) return ProcessError{VMError::missing(index)};
    // std::visit selects the execute_procedure overload for the procedure's alternative.
    return std::visit([&](const auto& p) { return execute_procedure(*this, p, frame, demand); },
                      *procedure);
}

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
    // An Identity adds nothing: it runs its sub in the same frame and demand and returns that
    // outcome unchanged.
    return process.execute_in_frame(frame, demand, procedure.sub);
}

}  // namespace calvora
