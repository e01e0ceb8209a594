// Dispatch arms of the rounding procedures: each runs its sub-procedure in the same frame and
// rounds a value it returns; errors and undefined results pass through untouched.
#include <cmath>

#include "core/rounding.hpp"
#include "core/vm.hpp"

namespace calvora {

namespace {

template <class Apply>
ProcessOutcome apply_to_value(const Process& process, ProcedureIndex sub, const ProcessFrame& frame,
                              const UnitaryDemand& demand, Apply apply) {
    ProcessOutcome outcome = process.execute_in_frame(frame, demand, sub);
    if (const auto* result = std::get_if<ProcessResult>(&outcome); result && result->is_value())
        return ProcessResult::value(apply(result->as_value()));
    return outcome;
}

}  // namespace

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

}  // namespace calvora
