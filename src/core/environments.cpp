// Dispatch arms that read attributes and variables and bind environments.
#include "core/vm.hpp"

namespace calvora {

ProcessOutcome execute_procedure(const Process&, const GetAttribute& procedure, const ProcessFrame&,
                                 const UnitaryDemand& demand) {
    // find_attr avoids copying the value; only a numeric value becomes a result, and any other
    // type gives an undefined result naming the attribute.
    const TypedValue* value = demand.find_attr(procedure.name);
    if (!value) return ProcessResult::annotated_undefined("Missing attribute " + procedure.name);
    if (const double* number = number_of(*value)) return ProcessResult::value(*number);
    return ProcessResult::annotated_undefined("Attribute " + procedure.name + " had the wrong type");
}

ProcessOutcome execute_procedure(const Process&, const GetVariable& procedure, const ProcessFrame& frame,
                                 const UnitaryDemand&) {
    // An unbound name is not an error: the procedure's default_value becomes the result.
    return ProcessResult::value(frame.lookup(procedure.name).value_or(procedure.default_value));
}

ProcessOutcome execute_procedure(const Process& process, const SetEnv& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    // The link lives in this call's stack frame, and the spawned frame is used only by the nested
    // execution, which returns before the link goes away.
    EnvLink link;
    return process.execute_in_frame(frame.spawn_with_variables(procedure.environment, link), demand,
                                    procedure.sub);
}

ProcessOutcome execute_procedure(const Process& process, const SetFallback& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    // Same shape as SetEnv, but the bindings are handed to spawn_with_defaults instead of
    // spawn_with_variables.
    EnvLink link;
    return process.execute_in_frame(frame.spawn_with_defaults(procedure.environment, link), demand,
                                    procedure.sub);
}

}  // namespace calvora
