// Branching: the titles a branching answers with when no branch gives a result.
// A plain branching runs the first branch whose predicate holds. A backtracking branching runs
// its branches in a frame one level deeper than its caller's; the level tells a source with no
// answer (an exhausted inner branching, a matrix with no matching row) that an enclosing
// backtracking branching is there to try the next alternative. The executor runs both.
#pragma once

namespace calvora {

inline constexpr const char* kNoBranchMatchedTitle = "No branch matched";
inline constexpr const char* kNoMatchingBranchTitle = "No matching branch";
// Title of the result of a backtracking branching whose frame would need a level above the
// maximum; no signal can be raised there, so the search is refused as a whole.
inline constexpr const char* kBacktrackingTooDeepTitle = "Backtracking branches nested too deeply";

}  // namespace calvora
