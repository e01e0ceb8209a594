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

// One of the engine's fixed texts. Only a constant expression makes one (a string literal or a
// constexpr pointer to one), so a title held by address can never outlive its text: a pointer
// into a run-time string does not compile.
class FixedText {
public:
    consteval FixedText(const char* text) : text_(text) {}  // NOLINT: written as the literal it is
    const char* get() const noexcept { return text_; }

private:
    const char* text_;
};

// An undefined result's title: none, one of the engine's fixed texts, held by its address, or a
// text made at run time. Fixed titles cost no allocation: most undefined results carry one, and
// the batch paths never read it.
class Title {
public:
    Title() = default;
    Title(std::optional<std::string> text) {  // NOLINT: a title is its optional text
        if (text) text_.emplace<std::string>(std::move(*text));
    }
    static Title fixed(FixedText text) noexcept {
        Title title;
        title.text_.emplace<const char*>(text.get());
        return title;
    }

    bool has_value() const noexcept { return text_.index() != 0; }
    std::optional<std::string> text() const& {
        if (const auto* fixed = std::get_if<const char*>(&text_)) return std::string(*fixed);
        if (const auto* owned = std::get_if<std::string>(&text_)) return *owned;
        return std::nullopt;
    }
    std::optional<std::string> text() && {
        if (auto* owned = std::get_if<std::string>(&text_)) return std::move(*owned);
        return static_cast<const Title&>(*this).text();
    }
    bool operator==(const Title& other) const { return text() == other.text(); }
    // The fixed text's address, or nullptr for no title or a text made at run time.
    const char* fixed_text() const noexcept {
        const auto* fixed = std::get_if<const char*>(&text_);
        return fixed ? *fixed : nullptr;
    }

private:
    std::variant<std::monostate, const char*, std::string> text_;
};

struct Undefined {
    Title title;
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
        return ProcessResult(Undefined{std::optional<std::string>(std::move(text))});
    }
    // The engine's fixed titles, without an allocation. Any other text goes through
    // annotated_undefined, which copies it.
    static ProcessResult fixed_undefined(FixedText text) noexcept {
        return ProcessResult(Undefined{Title::fixed(text)});
    }
    static ProcessResult undefined_titled(Title title) { return ProcessResult(Undefined{std::move(title)}); }

    bool is_value() const noexcept { return std::holds_alternative<double>(state_); }
    bool is_undefined() const noexcept { return !is_value(); }
    // Precondition: is_value().
    double as_value() const noexcept { return *std::get_if<double>(&state_); }
    // Precondition: is_undefined(). Makes the text: callers that only test for a title use has_title().
    std::optional<std::string> title() const { return std::get_if<Undefined>(&state_)->title.text(); }
    bool has_title() const noexcept { return std::get_if<Undefined>(&state_)->title.has_value(); }
    // Precondition: is_undefined().
    const Title& title_of_undefined() const noexcept { return std::get_if<Undefined>(&state_)->title; }
    // Consumes the result: the float, or the optional title of an undefined result.
    std::variant<double, std::optional<std::string>> map_result() && {
        if (is_value()) return as_value();
        return std::move(std::get<Undefined>(state_).title).text();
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

struct RegistryError {
    enum class Kind : std::uint8_t { DuplicatedProcedure, MissingProcedure };
    Kind kind;
    ProcedureIndex index;

    static RegistryError duplicated(ProcedureIndex i) { return {Kind::DuplicatedProcedure, i}; }
    static RegistryError missing(ProcedureIndex i) { return {Kind::MissingProcedure, i}; }
    bool operator==(const RegistryError&) const = default;
};

struct BacktrackingSignal {
    bool operator==(const BacktrackingSignal&) const = default;
};

using ProcessError = std::variant<BacktrackingSignal, RegistryError>;

// What every execution step returns.
using ProcessOutcome = std::variant<ProcessResult, ProcessError>;

inline bool is_error(const ProcessOutcome& outcome) noexcept {
    return std::holds_alternative<ProcessError>(outcome);
}

}  // namespace calvora
