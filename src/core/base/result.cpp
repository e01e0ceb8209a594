// Result arithmetic: IEEE on two values, otherwise the leftmost undefined operand.
#include "core/base/result.hpp"

namespace calvora {

// A value never equals an undefined result; two undefined results are equal when their titles give
// the same text.
bool ProcessResult::operator==(const ProcessResult& other) const {
    if (is_value() != other.is_value()) return false;
    if (is_value()) {
        // Bitwise-identical NaNs aside, a NaN result equals another NaN result for tests' sake.
        double a = as_value(), b = other.as_value();
        // `a != a` holds only for NaN; +0 and -0 compare equal here.
        return a == b || (a != a && b != b);
    }
    // Comparing texts makes a fixed title equal to a run-time title spelling the same words.
    return title() == other.title();
}

namespace {
template <class Op>
ProcessResult combine(ProcessResult l, ProcessResult r, Op op) {
    // The left operand is checked first, so undefined("x") + undefined("y") keeps "x" as its
    // title.
    if (l.is_undefined()) return l;
    if (r.is_undefined()) return r;
    return ProcessResult::value(op(l.as_value(), r.as_value()));
}
}  // namespace

ProcessResult operator+(ProcessResult l, ProcessResult r) {
    return combine(std::move(l), std::move(r), [](double a, double b) { return a + b; });
}
ProcessResult operator-(ProcessResult l, ProcessResult r) {
    return combine(std::move(l), std::move(r), [](double a, double b) { return a - b; });
}
ProcessResult operator*(ProcessResult l, ProcessResult r) {
    return combine(std::move(l), std::move(r), [](double a, double b) { return a * b; });
}
ProcessResult operator/(ProcessResult l, ProcessResult r) {
    // A zero divisor still gives a value, an infinity or NaN as IEEE prescribes, not an undefined
    // result.
    return combine(std::move(l), std::move(r), [](double a, double b) { return a / b; });
}
ProcessResult operator-(ProcessResult operand) {
    // Negation keeps an undefined operand as it is, title included.
    if (operand.is_undefined()) return operand;
    return ProcessResult::value(-operand.as_value());
}

}  // namespace calvora
