// VM: the registry of a program's procedures, and Process: one execution of an entry procedure
// against one demand. Registration keeps the invariant that every sub-procedure index names a
// procedure registered earlier, so the procedure graph is acyclic. The executor holds the
// dispatch arm of every procedure variant; the data it runs never includes it.
// Execution only reads the VM: any number of threads may execute one VM at once as long as
// nobody registers meanwhile (the Python layer's holds guarantee that).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/frame.hpp"
#include "core/program/procedures.hpp"
#include "core/base/result.hpp"
#include "core/base/titles.hpp"
#include "core/run/trace.hpp"

namespace calvora {

// A broken internal invariant. Never expected; the Python layer turns it into its internal error.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class OutcomeCache;
class CompiledProgram;
class VM;

// A VM's compiled form, made by the first execution that wants it and dropped by any registration.
// Copies and moves of a VM start without one: the form points into the VM it was made from.
class CompiledCache {
public:
    CompiledCache() noexcept;
    CompiledCache(const CompiledCache&) noexcept : CompiledCache() {}
    CompiledCache& operator=(const CompiledCache&) noexcept {
        reset();
        return *this;
    }
    ~CompiledCache();

    // The compiled form of `vm`, made on the first call since the last reset. Threads may ask at once.
    const CompiledProgram& get(const VM& vm) const;
    // Only while no thread executes the VM (registration already requires that).
    void reset() noexcept;

private:
    mutable std::atomic<const CompiledProgram*> ready_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<CompiledProgram> owned_;
};

class VM {
public:
    VM() = default;
    static VM with_capacity(std::size_t capacity);

    // Checks the sub-procedures first, then the index; on error nothing changes.
    std::optional<RegistryError> add_procedure(ProcedureIndex index, Procedure procedure);
    std::optional<RegistryError> has_procedure(ProcedureIndex index) const;
    std::optional<RegistryError> has_all_procedures(std::span<const ProcedureIndex> indices) const;
    std::optional<RegistryError> vm_has_subprocedures(const Procedure& procedure) const;

    // The procedure under `index`, or nullptr.
    const Procedure* find(ProcedureIndex index) const noexcept {
        if (index < direct_.size()) [[likely]] {
            const std::uint32_t slot = direct_[index];
            return slot ? &procedures_[slot - 1] : nullptr;
        }
        return find_hashed(index);
    }
    bool empty() const noexcept { return procedures_.empty(); }
    std::size_t size() const noexcept { return procedures_.size(); }
    // Where `procedure` (one find() returned) is stored: 0 .. size() - 1, in registration order.
    std::size_t position(const Procedure* procedure) const noexcept {
        return static_cast<std::size_t>(procedure - procedures_.data());
    }
    const Procedure& at_position(std::size_t position) const noexcept { return procedures_[position]; }
    // Changes with every registration, and no two registrations anywhere give the same number:
    // what was worked out for a VM stays valid while its version does.
    std::uint64_t version() const noexcept { return version_; }

    // Runs `entry` on the VM's compiled form (made on the first execution after a registration).
    // Never fails; throws InternalError only on a broken invariant.
    ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex entry) const;
    // As execute, giving only the value (nothing when undefined): no title is made.
    std::optional<double> execute_value(const UnitaryDemand& demand, ProcedureIndex entry) const;
    // The compiled form execute runs, made on the first call after a registration; for loops that
    // run it many times with a scratch of their own.
    const CompiledProgram& compiled() const { return compiled_.get(*this); }
    // As execute, by a new Process of the interpreter: the reference the compiled form must match.
    ProcessResult interpret(const UnitaryDemand& demand, ProcedureIndex entry) const;
    // As execute, recording every step into `trace`.
    ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex entry, Trace& trace) const;
    // As execute, for a table row: outcomes `reuse` kept for earlier rows are reused where they hold.
    ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex entry, OutcomeCache& reuse) const;

private:
    ProcessResult run(const UnitaryDemand& demand, ProcedureIndex entry, Trace* trace, OutcomeCache* reuse) const;

    // Procedures in registration order, found through an open-addressing table of slot numbers
    // (power-of-two capacity, at most half full): a look-up per executed step is the hot path.
    void grow_table(std::size_t min_capacity);  // empties the table
    const Procedure* find_hashed(ProcedureIndex index) const noexcept;
    std::size_t probe_start(ProcedureIndex index) const noexcept {
        return static_cast<std::size_t>((index * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<Procedure> procedures_;
    std::vector<ProcedureIndex> keys_;
    std::vector<std::uint32_t> slots_;  // slot + 1; 0 marks an empty entry
    unsigned shift_ = 64;
    // Programs number their procedures 1, 2, 3...: small indices also get a slot in a plain array
    // (slot + 1, 0 for none), which answers a look-up with one load. The array stays within a few
    // times the number of procedures, so sparse indices cost no memory; the table has them all.
    std::vector<std::uint32_t> direct_;
    std::uint64_t version_ = 0;
    CompiledCache compiled_;
};

enum class ProcessState : std::uint8_t { New = 0, Running = 1, Finished = 2 };

class Process {
public:
    // `trace`, when given, records every step; it must outlive the process.
    // `reuse`, when given, keeps and reuses outcomes of a table's rows; it must outlive the process.
    Process(const VM& vm, ProcedureIndex procedure, Trace* trace = nullptr, OutcomeCache* reuse = nullptr) noexcept
        : vm_(vm), procedure_(procedure), trace_(trace), reuse_(reuse) {}

    // Runs the entry procedure in a root frame and stores the result.
    void execute(const UnitaryDemand& demand);
    // The one entry point through which every procedure, at every depth, is executed.
    ProcessOutcome execute_in_frame(const ProcessFrame& frame, const UnitaryDemand& demand,
                                    ProcedureIndex index) const;
    // As execute_in_frame for a procedure of the VM already found and a step the caller has
    // already checked against the stack guard. Only for a process without trace or reuse.
    ProcessOutcome execute_found_in_frame(const ProcessFrame& frame, const UnitaryDemand& demand,
                                          const Procedure& procedure) const;

    ProcessState state() const noexcept { return state_; }
    const std::optional<ProcessResult>& result() const& noexcept { return result_; }
    std::optional<ProcessResult>&& result() && noexcept { return std::move(result_); }
    const VM& vm() const noexcept { return vm_; }
    // The trace being recorded, or nullptr (the usual, untraced case). Arms that choose a branch
    // or a row report the choice to it.
    Trace* trace() const noexcept { return trace_; }

    // Evaluates `formula` in `frame`. Substep k runs procedures[k - 1] in the same frame, each
    // time it is reached; a missing variable or a substep beyond the list gives an undefined
    // result, and an error from a sub-procedure is returned at once.
    // With `decimal`, the formula computes as evaluate_ast_decimal does.
    ProcessOutcome execute_formula(const Formula& formula, const ProcessFrame& frame,
                                   const UnitaryDemand& demand,
                                   std::span<const ProcedureIndex> procedures,
                                   const DecimalEvaluation* decimal = nullptr) const;
    // As execute_formula, in a frame where `variables` override the frame's bindings and
    // `defaults` supply only the names that neither binds. The given frame is left as it is.
    ProcessOutcome execute_formula_with_envs(const Formula& formula, const Environment& variables,
                                             const Environment& defaults, const ProcessFrame& frame,
                                             const UnitaryDemand& demand,
                                             std::span<const ProcedureIndex> procedures,
                                             const DecimalEvaluation* decimal = nullptr) const;

private:
    ProcessOutcome execute_traced(const Procedure& procedure, const ProcessFrame& frame,
                                  const UnitaryDemand& demand, ProcedureIndex index) const;
    ProcessOutcome execute_reusing(const Procedure& procedure, const ProcessFrame& frame,
                                   const UnitaryDemand& demand) const;

    const VM& vm_;
    ProcedureIndex procedure_;
    Trace* trace_;
    OutcomeCache* reuse_;
    mutable std::uint32_t refusals_ = 0;  // steps refused for want of stack so far
    ProcessState state_ = ProcessState::New;
    std::optional<ProcessResult> result_;
};

// The name a trace gives each procedure kind, one overload per variant.
std::string_view procedure_kind_name(const Procedure& procedure) noexcept;

}  // namespace calvora
