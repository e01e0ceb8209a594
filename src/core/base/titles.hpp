// The engine's fixed texts of undefined results, each written once, for every executor and
// evaluator to use. They are part of the module's interface, oddities included (`Varible`):
// callers match on them, so they stay byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace calvora {

inline constexpr const char* kNoBranchMatchedTitle = "No branch matched";
inline constexpr const char* kNoMatchingBranchTitle = "No matching branch";
// A backtracking branching whose frame would need a level above the maximum: no signal can be
// raised there, so the search is refused as a whole.
inline constexpr const char* kBacktrackingTooDeepTitle = "Backtracking branches nested too deeply";
inline constexpr const char* kNoMatchingRowTitle = "Not matched row in matrix";
// A step refused because the thread's stack is nearly used up.
inline constexpr const char* kTooDeepTitle = "Procedures nested too deeply to execute";
// What a caller sees of a broken invariant met while executing.
inline constexpr const char* kErrorTitle = "An error occurred";

inline std::string missing_attribute_title(std::string_view name) {
    return "Missing attribute " + std::string(name);
}

inline std::string wrong_type_title(std::string_view name) {
    return "Attribute " + std::string(name) + " had the wrong type";
}

inline std::string missing_variable_title(std::string_view name) {
    return "Varible " + std::string(name) + " is missing";
}

inline std::string missing_substep_title(std::uint64_t number) {
    return "IndexError " + std::to_string(number);
}

// The message of the InternalError raised when a backtracking signal escapes every branching:
// the engine itself is broken. Fixed like the titles.
inline constexpr const char* kEscapedSignalMessage = "We should get a backtracking signal here!";

}  // namespace calvora
