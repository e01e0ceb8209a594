// Branching: the titles a branching answers with when no branch gives a result.
// A plain branching runs the first branch whose predicate holds. A backtracking branching runs
// its branches in a frame one level deeper than its caller's; the level tells a source with no
// answer (an exhausted inner branching, a matrix with no matching row) that an enclosing
// backtracking branching is there to try the next alternative. The executor runs both.
#pragma once

#include "core/base/titles.hpp"  // the branchings' titles
