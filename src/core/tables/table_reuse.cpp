// The dependency analysis behind reuse, and the cache of plans and workers' outcome caches.
// The analysis walks the procedure graph from the entry once, bottom-up: each procedure learns
// the fields it reads by value, the tests it makes on fields (branch predicates, matrix
// conditions), the variables it reads that nothing inside it binds, and its depth. Any procedure
// kind it does not know reads everything as far as it can tell: neither it nor anything above it
// is kept, and it runs as always.
#include "core/tables/table_reuse.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/base/frame.hpp"
#include "core/program/matrix.hpp"
#include "core/run/vm.hpp"

namespace calvora {

namespace {

// Deeper programs are left alone: kept outcomes must not depend on where the stack runs out.
constexpr std::size_t kMaxDepth = 48;
// Entries kept per worker, all procedures together (16 bytes each).
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 19;
// A procedure is kept only where a whole table would use each entry this many times on average.
constexpr std::uint64_t kMinReuse = 4;
// Telling samples apart by tests costs samples x tests evaluations; past this, each sample is
// its own class.
constexpr std::uint64_t kMaxEvaluations = std::uint64_t{1} << 20;
// More tests than this on one field are not kept either; the field is then read as by value.
constexpr std::size_t kMaxTests = 4096;

// A demand field: "D" the date, "S" the start date, "Q" the quantity, "A" + name an attribute.
using Field = std::string;
constexpr char kDateField[] = "D", kStartDateField[] = "S", kQuantityField[] = "Q";

Field attribute_field(std::string_view name) {
    Field field(1, 'A');
    field.append(name);
    return field;
}

// One test a procedure makes on one field.
struct FieldTest {
    const Predicate* predicate = nullptr;
    const MatrixCondition* condition = nullptr;
    const Matrix* matrix = nullptr;

    bool holds(const UnitaryDemand& demand) const {
        if (predicate) return predicate->execute_predicate(demand);
        AttributeSnapshot snapshot(demand, matrix->attributes());
        return condition->matches(demand, snapshot);
    }
    bool operator<(const FieldTest& other) const noexcept {
        return std::less<const void*>{}(key(), other.key());
    }
    bool operator==(const FieldTest& other) const noexcept { return key() == other.key(); }
    const void* key() const noexcept {
        return predicate ? static_cast<const void*>(predicate) : static_cast<const void*>(condition);
    }
};

std::optional<Field> field_of(const Predicate& predicate) {
    return std::visit(
        [](const auto& p) -> std::optional<Field> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Predicate::Validity>) return Field(kDateField);
            else if constexpr (std::is_same_v<T, Predicate::StartDate>) return Field(kStartDateField);
            else if constexpr (std::is_same_v<T, Predicate::Quantity>) return Field(kQuantityField);
            else if constexpr (std::is_same_v<T, Predicate::AttributeInRange> ||
                               std::is_same_v<T, Predicate::MatchesAttributes>)
                return attribute_field(p.name);
            else return std::nullopt;
        },
        predicate.alternative);
}

Field field_of(const MatrixCondition& condition) {
    if (const std::string* name = condition.attribute()) return attribute_field(*name);
    return std::visit(
        [](const auto& c) -> Field {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, MatrixCondition::DemandDateInRange> ||
                          std::is_same_v<T, MatrixCondition::DemandDateIs>)
                return kDateField;
            else if constexpr (std::is_same_v<T, MatrixCondition::StartDateInRange> ||
                               std::is_same_v<T, MatrixCondition::StartDateIs>)
                return kStartDateField;
            else return kQuantityField;
        },
        condition.alternative);
}

// What one procedure reads, itself and through its sub-procedures.
struct Reads {
    bool opaque = false;   // a kind the analysis does not know is below
    bool trivial = false;  // cheaper to run than to look up
    std::size_t depth = 1;
    std::set<Field> by_value;
    std::map<Field, std::vector<FieldTest>> tests;  // each sorted, without repeats
    std::set<std::string> free;               // variables read that nothing inside binds

    void test(const Field& field, FieldTest t) { tests[field].push_back(t); }
    void merge(const Reads& sub) {
        opaque = opaque || sub.opaque;
        depth = std::max(depth, sub.depth + 1);
        by_value.insert(sub.by_value.begin(), sub.by_value.end());
        for (const auto& [field, list] : sub.tests) tests[field].insert(tests[field].end(), list.begin(), list.end());
        free.insert(sub.free.begin(), sub.free.end());
    }
    void finish() {
        for (auto it = tests.begin(); it != tests.end();) {
            std::vector<FieldTest>& list = it->second;
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            if (list.size() > kMaxTests) {
                by_value.insert(it->first);
                it = tests.erase(it);
            } else {
                ++it;
            }
        }
    }
};

const Matrix& matrix_of(const Matrix& matrix) noexcept { return matrix; }
const Matrix& matrix_of(const DecimalMatrix& decimal) noexcept { return decimal.matrix; }

void read_variables(const Formula& formula, std::set<std::string>& free, const Environment* bound) {
    for (const AST::Node& node : formula.ast().nodes())
        if (const auto* variable = std::get_if<AST::Variable>(&node))
            if (!bound || !bound->find(variable->name)) free.insert(variable->name);
}

class Analysis {
public:
    explicit Analysis(const VM& vm) : vm_(vm), reads_(vm.size()), order_() {}

    // The reads of the procedure at `position`; nothing when the graph below is too deep.
    const Reads* reads(std::size_t position, std::size_t height) {
        if (reads_[position]) return &*reads_[position];
        if (height > kMaxDepth) return nullptr;
        Reads r;
        bool ok = true;
        const auto sub = [&](ProcedureIndex index) -> const Reads* {
            const Procedure* procedure = vm_.find(index);
            if (!procedure) {
                ok = false;
                return nullptr;
            }
            const Reads* below = reads(vm_.position(procedure), height + 1);
            if (!below) ok = false;
            return below;
        };
        const Procedure& procedure = vm_.at_position(position);
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, ReturnConstant> || std::is_same_v<T, ReturnUndefined>) {
                    r.trivial = true;
                } else if constexpr (std::is_same_v<T, GetAttribute>) {
                    r.trivial = true;
                    r.by_value.insert(attribute_field(p.name));
                } else if constexpr (std::is_same_v<T, GetVariable>) {
                    r.trivial = true;
                    r.free.insert(p.name);
                } else if constexpr (std::is_same_v<T, SetEnv>) {
                    if (const Reads* below = sub(p.sub)) {
                        r.merge(*below);
                        for (const auto& [name, value] : p.environment) r.free.erase(name);
                    }
                } else if constexpr (std::is_same_v<T, SetFallback> || std::is_same_v<T, Round> ||
                                     std::is_same_v<T, Ceil> || std::is_same_v<T, Floor>) {
                    // A default only fills names the frame leaves open: outside bindings still reach below.
                    if (const Reads* below = sub(p.sub)) r.merge(*below);
                } else if constexpr (std::is_same_v<T, Identity>) {
                    r.trivial = true;
                    if (const Reads* below = sub(p.sub)) r.merge(*below);
                } else if constexpr (std::is_same_v<T, GetQuantity>) {
                    r.trivial = true;
                    r.by_value.insert(Field(kQuantityField));
                } else if constexpr (std::is_same_v<T, Period>) {
                    r.trivial = true;
                    for (const PeriodEnd* end : {&p.from, &p.to}) {
                        if (end->kind == PeriodEnd::Kind::Date) r.by_value.insert(Field(kDateField));
                        if (end->kind == PeriodEnd::Kind::StartDate) r.by_value.insert(Field(kStartDateField));
                    }
                } else if constexpr (std::is_same_v<T, FormulaProcedure> || std::is_same_v<T, DecimalFormulaProcedure>) {
                    read_variables(p.formula, r.free, nullptr);
                    for (ProcedureIndex i : p.procedures)
                        if (const Reads* below = sub(i)) r.merge(*below);
                } else if constexpr (std::is_same_v<T, Minimum> || std::is_same_v<T, Maximum>) {
                    for (ProcedureIndex i : p.procedures)
                        if (const Reads* below = sub(i)) r.merge(*below);
                } else if constexpr (std::is_same_v<T, MatchBranch> || std::is_same_v<T, MatchBacktrackingBranch> ||
                                     std::is_same_v<T, MatchValueBranch>) {
                    // A branching on a value chooses by what its source reads, merged here; its
                    // value ranges test no field of the demand.
                    if constexpr (std::is_same_v<T, MatchValueBranch>)
                        if (const Reads* below = sub(p.source)) r.merge(*below);
                    for (const Branch& branch : p.branches) {
                        if (auto field = field_of(branch.predicate)) r.test(*field, FieldTest{&branch.predicate});
                        if (const Reads* below = sub(branch.procedure)) r.merge(*below);
                    }
                } else if constexpr (std::is_same_v<T, Matrix> || std::is_same_v<T, DecimalMatrix>) {
                    const Matrix& matrix = matrix_of(p);
                    for (const MatrixRow& row : matrix.rows()) {
                        Environment variables;
                        for (const MatrixCell& cell : row.cells) {
                            if (const auto* condition = std::get_if<MatrixCondition>(&cell.alternative))
                                r.test(field_of(*condition), FieldTest{nullptr, condition, &matrix});
                            else if (const auto* variable = std::get_if<MatrixCell::Variable>(&cell.alternative))
                                variables.set(variable->name, variable->value);
                        }
                        if (const auto* formula = std::get_if<Formula>(&row.result))
                            read_variables(*formula, r.free, &variables);
                    }
                } else {
                    // Unknown to the analysis: nothing above it is kept, and what runs below it is
                    // analysed as running in a frame this kind may have bound.
                    r.opaque = true;
                    for_each_subprocedure(procedure, [&](ProcedureIndex index) {
                        sub(index);
                        return true;
                    });
                }
            },
            procedure);
        if (!ok) return nullptr;
        r.finish();
        reads_[position] = std::move(r);
        order_.push_back(position);
        return &*reads_[position];
    }

    // Positions analysed, each after every procedure below it.
    const std::vector<std::size_t>& bottom_up() const noexcept { return order_; }

private:
    const VM& vm_;
    std::vector<std::optional<Reads>> reads_;
    std::vector<std::size_t> order_;
};

// The sub-procedures' positions of the procedure at `position`, and whether they may run in a
// frame with bindings of its own (`opaque`: a kind the analysis does not know is at or below it).
template <class Visit>
void for_each_callee(const VM& vm, std::size_t position, bool opaque, Visit&& visit) {
    const Procedure& procedure = vm.at_position(position);
    const bool binds =
        opaque || std::holds_alternative<SetEnv>(procedure) || std::holds_alternative<SetFallback>(procedure);
    for_each_subprocedure(procedure, [&](ProcedureIndex index) {
        if (const Procedure* sub = vm.find(index)) visit(vm.position(sub), binds);
        return true;
    });
}

std::uint64_t next_generation() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::shared_ptr<const ReusePlan> ReusePlan::make(const VM& vm, ProcedureIndex entry, const TablePlan& table) {
    const Procedure* root = vm.find(entry);
    if (!root || table.width() == 0) return nullptr;
    const std::uint64_t rows = table.size().value_or(std::numeric_limits<std::uint64_t>::max());
    if (rows < kMinReuse) return nullptr;
    Analysis analysis(vm);
    const std::size_t root_position = vm.position(root);
    if (!analysis.reads(root_position, 1)) return nullptr;

    // Which procedures may run in a frame that binds variables: below a binding procedure, or
    // below one that may. Top-down is the reverse of the analysis order.
    const std::vector<std::size_t>& bottom_up = analysis.bottom_up();
    std::vector<char> bound_frame(vm.size(), 0);
    for (auto it = bottom_up.rbegin(); it != bottom_up.rend(); ++it)
        for_each_callee(vm, *it, analysis.reads(*it, 1)->opaque, [&](std::size_t sub, bool binds) {
            if (binds || bound_frame[*it]) bound_frame[sub] = 1;
        });

    // The field each attribute sets and the last attribute to set each field: it alone decides
    // the field's value on every row that is priced (an earlier one is overwritten, or its sample
    // does not fit and the row is never priced).
    std::vector<Field> target(table.width());
    std::map<Field, std::uint32_t> last;
    for (std::uint32_t a = 0; a < table.width(); ++a) {
        using Kind = TablePlan::Effect::Kind;
        const TablePlan::Effect effect = table.effects_[a];
        switch (effect.kind) {
            case Kind::None: continue;
            case Kind::Date: target[a] = kDateField; break;
            case Kind::Quantity: target[a] = kQuantityField; break;
            case Kind::StartDate: target[a] = kStartDateField; break;
            case Kind::Entry: target[a] = attribute_field(table.slots_[effect.slot].name); break;
        }
        last[target[a]] = a;
    }
    // An absent start date sample means the demand's date: the start date then follows the date too.
    std::optional<std::uint32_t> start_follows_date;
    if (auto s = last.find(kStartDateField), d = last.find(kDateField); s != last.end() && d != last.end()) {
        const std::uint32_t a = s->second;
        for (DomainIndex i : table.choices_[a])
            if (!table.attrs_[a].domains[i].sample) start_follows_date = d->second;
    }

    auto plan = std::shared_ptr<ReusePlan>(new ReusePlan());
    plan->memo_of_.assign(vm.size(), -1);
    plan->generation_ = next_generation();
    // Every sample its own class, one table per attribute, shared.
    std::vector<std::vector<std::uint32_t>> identity(table.width());
    std::uint64_t evaluations = 0;
    const TableSeed& seed = table.seed_;
    for (std::uint32_t a = 0; a < table.width() && plan->every_sample_fits_; ++a) {
        for (DomainIndex i : table.choices_[a]) {
            BareDateTime date = seed.date;
            double quantity = seed.quantity;
            std::optional<BareDateTime> start = seed.start_date;
            AttrMap attrs;  // only the demand's own fields can refuse a sample
            if (table.effects_[a].kind != TablePlan::Effect::Kind::Entry &&
                apply_sample(table.attrs_[a], table.attrs_[a].domains[i].sample, date, quantity, start, attrs)) {
                plan->every_sample_fits_ = false;
                break;
            }
        }
    }

    for (auto it = bottom_up.rbegin(); it != bottom_up.rend(); ++it) {
        const std::size_t position = *it;
        const Reads& reads = *analysis.reads(position, 1);
        if (reads.opaque || reads.trivial) continue;
        if (!reads.free.empty() && bound_frame[position]) continue;
        // The attributes it depends on, and which of them it tells apart sample by sample.
        std::map<std::uint32_t, bool> by_value;  // attribute -> every sample its own class
        const auto depend = [&](const Field& field, bool whole) {
            auto l = last.find(field);
            if (l == last.end()) return;  // the seed's value on every row
            bool& mark = by_value[l->second];
            mark = mark || whole;
            if (field == kStartDateField && start_follows_date) {
                by_value[l->second] = true;
                by_value[*start_follows_date] = true;
            }
        };
        for (const Field& field : reads.by_value) depend(field, true);
        for (const auto& [field, list] : reads.tests) depend(field, false);

        Memo memo;
        bool fits = true;
        std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> tables;
        for (const auto& [a, whole] : by_value) {
            const std::span<const DomainIndex> choices = table.choices(a);
            std::vector<std::uint32_t> classes;
            std::uint32_t count = 0;
            const auto tests = reads.tests.find(target[a]);
            const std::uint64_t cost = tests == reads.tests.end() ? 0 : choices.size() * tests->second.size();
            if (!whole && tests != reads.tests.end() && evaluations + cost <= kMaxEvaluations) {
                evaluations += cost;
                std::map<std::vector<bool>, std::uint32_t> seen;
                for (DomainIndex i : choices) {
                    BareDateTime date = seed.date;
                    double quantity = seed.quantity;
                    std::optional<BareDateTime> start = seed.start_date;
                    AttrMap attrs = seed.attrs;
                    if (apply_sample(table.attrs_[a], table.attrs_[a].domains[i].sample, date, quantity, start,
                                     attrs)) {
                        classes.push_back(count++);  // never priced: a class of its own keeps it simple
                        continue;
                    }
                    const UnitaryDemand demand(date, quantity, start.value_or(date), std::move(attrs));
                    std::vector<bool> signature;
                    for (const FieldTest& test : tests->second) signature.push_back(test.holds(demand));
                    auto [found, added] = seen.try_emplace(std::move(signature), count);
                    count += added;
                    classes.push_back(found->second);
                }
            } else {
                count = static_cast<std::uint32_t>(choices.size());
            }
            if (classes.empty()) {
                if (identity[a].empty())
                    for (std::uint32_t d = 0; d < choices.size(); ++d) identity[a].push_back(d);
            }
            if (__builtin_mul_overflow(memo.size, std::uint64_t{count}, &memo.size)) fits = false;
            memo.dependencies.push_back(Dependency{a, count, nullptr});  // stride fixed below
            tables.emplace_back(a, std::move(classes));
        }
        if (!fits || memo.size > kMaxEntries - plan->entries_ || memo.size > rows / kMinReuse) continue;
        // Mixed radix, the last attribute fastest: neighbouring rows land on neighbouring entries.
        std::uint64_t stride = 1;
        for (std::size_t k = memo.dependencies.size(); k-- > 0;) {
            Dependency& d = memo.dependencies[k];
            const std::uint64_t count = d.stride;
            d.stride = stride;
            stride *= count;
            if (tables[k].second.empty()) {
                d.classes = identity[d.attribute].data();
            } else {
                plan->class_tables_.push_back(std::move(tables[k].second));
                d.classes = plan->class_tables_.back().data();
            }
        }
        memo.offset = plan->entries_;
        plan->entries_ += memo.size;
        plan->memo_of_[position] = static_cast<std::int32_t>(plan->memos_.size());
        plan->memos_.push_back(std::move(memo));
    }
    if (plan->memos_.empty()) return nullptr;
    // The identity tables were filled before any pointer into them was taken, and class_tables_'
    // inner vectors keep their buffers when the outer one grows; both now live in the plan.
    plan->identity_ = std::move(identity);
    return plan;
}

bool table_reuse_enabled() noexcept {
    static const bool enabled = [] {
        const char* value = std::getenv("CALVORA_TABLE_REUSE");
        return !(value && std::strcmp(value, "0") == 0);
    }();
    return enabled;
}

std::shared_ptr<const ReusePlan> ReuseCache::plan_for(const VM& vm, ProcedureIndex entry, const TablePlan& table) {
    std::lock_guard lock(mutex_);
    if (!made_ || version_ != vm.version() || entry_ != entry) {
        plan_ = ReusePlan::make(vm, entry, table);
        version_ = vm.version();
        entry_ = entry;
        made_ = true;
    }
    return plan_;
}

std::unique_ptr<OutcomeCache> ReuseCache::borrow() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_unique<OutcomeCache>();
    std::unique_ptr<OutcomeCache> state = std::move(idle_.back());
    idle_.pop_back();
    return state;
}

void ReuseCache::give_back(std::unique_ptr<OutcomeCache> state) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(state));
}

}  // namespace calvora
