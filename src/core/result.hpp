// The outcome of one execution step: a ProcessResult (a number, or undefined with an optional
// title) or a ProcessError (the backtracking signal, or a registry error).
// Result arithmetic: the leftmost undefined operand wins, title included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace calvora {

using ProcedureIndex = std::uint64_t;

struct Undefined {
    std::optional<std::string> title;
    bool operator==(const Undefined&) const = default;
};

class ProcessResult {
public:
    ProcessResult() : state_(Undefined{}) {}
    static ProcessResult value(double x) { return ProcessResult(x); }
    static ProcessResult undefined() { return ProcessResult(Undefined{}); }
    static ProcessResult undefined(std::optional<std::string> title) {
        return ProcessResult(Undefined{std::move(title)});
    }
    static ProcessResult annotated_undefined(std::string text) {
        return ProcessResult(Undefined{std::move(text)});
    }

    bool is_value() const noexcept { return std::holds_alternative<double>(state_); }
    bool is_undefined() const noexcept { return !is_value(); }
    // Precondition: is_value().
    double as_value() const noexcept { return *std::get_if<double>(&state_); }
    // Precondition: is_undefined().
    const std::optional<std::string>& title() const noexcept {
        return std::get_if<Undefined>(&state_)->title;
    }
    // Consumes the result: the float, or the optional title of an undefined result.
    std::variant<double, std::optional<std::string>> map_result() && {
        if (is_value()) return as_value();
        return std::move(std::get<Undefined>(state_).title);
    }

    bool operator==(const ProcessResult& other) const;

private:
    explicit ProcessResult(double x) : state_(x) {}
    explicit ProcessResult(Undefined u) : state_(std::move(u)) {}
    std::variant<double, Undefined> state_;
};

ProcessResult operator+(ProcessResult l, ProcessResult r);
ProcessResult operator-(ProcessResult l, ProcessResult r);
ProcessResult operator*(ProcessResult l, ProcessResult r);
ProcessResult operator/(ProcessResult l, ProcessResult r);
ProcessResult operator-(ProcessResult operand);

struct VMError {
    enum class Kind : std::uint8_t { DuplicatedProcedure, MissingProcedure };
    Kind kind;
    ProcedureIndex index;

    static VMError duplicated(ProcedureIndex i) { return {Kind::DuplicatedProcedure, i}; }
    static VMError missing(ProcedureIndex i) { return {Kind::MissingProcedure, i}; }
    bool operator==(const VMError&) const = default;
};

struct BacktrackingSignal {
    bool operator==(const BacktrackingSignal&) const = default;
};

using ProcessError = std::variant<BacktrackingSignal, VMError>;

// What every execution step returns.
using ProcessOutcome = std::variant<ProcessResult, ProcessError>;

inline bool is_error(const ProcessOutcome& outcome) noexcept {
    return std::holds_alternative<ProcessError>(outcome);
}

}  // namespace calvora
