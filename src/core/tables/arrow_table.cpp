// Dictionaries are built once per layout from the attributes' samples and shared by every batch;
// a batch only wraps the priced rows' buffers and builds the small dictionary of its own titles.
#include "core/tables/arrow_table.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace calvora {

namespace {

// Caps both the bytes of one utf8 array, whose offsets are int32, and the domains of one
// attribute, whose dictionary indices are int32.
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kKinds = 5;
// Indexed by a TypedKind's underlying value, which is also how `present` in dictionary and the
// names of a mixed struct's fields pick their slot.
const char* const kKindNames[kKinds] = {"number", "string", "duration", "datetime", "reference"};

using Samples = std::vector<const TypedValue*>;  // nullptr: absent

// Every node starts nullable; the table's root and its attribute columns clear the flag
// afterwards.
std::shared_ptr<ArrowNode> node(std::string format, std::string name, std::int64_t length) {
    auto n = std::make_shared<ArrowNode>();
    n->format = std::move(format);
    n->name = std::move(name);
    n->flags = ARROW_FLAG_NULLABLE;
    n->length = length;
    return n;
}

// The validity bitmap of `samples` (none when every one is present) and the null count.
void set_validity(ArrowNode& n, const Samples& samples) {
    // Always pushes exactly one buffer, so callers can append the value buffers right after it.
    // Example: 10 samples with 3 absent give null_count 3 and a 2-byte bitmap with the 7 present
    // bits set.
    std::int64_t nulls = 0;
    for (const TypedValue* s : samples) nulls += s == nullptr;
    n.null_count = nulls;
    if (nulls == 0) {
        n.buffers.push_back(nullptr);
        return;
    }
    auto bitmap = std::make_shared<ArrowBuffer>((samples.size() + 7) / 8, true);
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i]) set_bit(bitmap->as<std::uint8_t>(), i);
    n.buffers.push_back(std::move(bitmap));
}

// Absent slots are not written by `value`, so only the validity bitmap marks them; `value` is
// called only on present samples.
template <class T, class Value>
std::shared_ptr<ArrowBuffer> fixed_width(const Samples& samples, Value&& value) {
    auto buffer = std::make_shared<ArrowBuffer>(samples.size() * sizeof(T), true);
    T* out = buffer->as<T>();
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i]) out[i] = value(*samples[i]);
    return buffer;
}

// utf8 of the given texts (a null entry: null); nothing when the texts exceed int32 offsets.
std::shared_ptr<ArrowNode> utf8(const std::vector<const std::string*>& texts, std::string name) {
    auto n = node("u", std::move(name), static_cast<std::int64_t>(texts.size()));
    // Sums the bytes before allocating anything, so oversized input fails without building half an
    // array.
    std::size_t total = 0;
    for (const std::string* t : texts) total += t ? t->size() : 0;
    if (total > static_cast<std::size_t>(kMaxIndex)) return nullptr;
    Samples presence;
    presence.reserve(texts.size());
    static const TypedValue kPresent;
    for (const std::string* t : texts) presence.push_back(t ? &kPresent : nullptr);
    set_validity(*n, presence);
    auto offsets = std::make_shared<ArrowBuffer>((texts.size() + 1) * sizeof(std::int32_t), false);
    auto data = std::make_shared<ArrowBuffer>(total, false);
    std::int32_t* o = offsets->as<std::int32_t>();
    std::size_t at = 0;
    o[0] = 0;
    // A null text repeats the previous offset. Example: "ab", null, "c" give offsets 0, 2, 2, 3
    // and 3 data bytes.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) {
            std::memcpy(data->data() + at, texts[i]->data(), texts[i]->size());
            at += texts[i]->size();
        }
        o[i + 1] = static_cast<std::int32_t>(at);
    }
    n->buffers.push_back(std::move(offsets));
    n->buffers.push_back(std::move(data));
    return n;
}

// One kind's array over `samples` (each absent or of that kind). Nothing with `error` set when
// the values have no Arrow form.
std::shared_ptr<ArrowNode> typed_array(TypedKind kind, const Samples& samples, std::string name, std::string& error) {
    // Every branch's arrays keep the samples' length and order, so index i of a dictionary stays
    // domain i.
    const auto length = static_cast<std::int64_t>(samples.size());
    switch (kind) {
        case TypedKind::Number: {
            auto n = node("g", std::move(name), length);
            set_validity(*n, samples);
            n->buffers.push_back(fixed_width<double>(samples, [](const TypedValue& v) { return *number_of(v); }));
            return n;
        }
        case TypedKind::Str: {
            std::vector<const std::string*> texts;
            for (const TypedValue* s : samples) texts.push_back(s ? &std::get<std::string>(*s) : nullptr);
            auto n = utf8(texts, std::move(name));
            if (!n) error = "its strings exceed the 2 GiB of an Arrow utf8 array";
            return n;
        }
        case TypedKind::Duration: {
            for (const TypedValue* s : samples) {
                if (!s) continue;
                // Truncates toward zero to whole microseconds; all samples are checked before any
                // buffer is built, so one out-of-range duration refuses the whole attribute.
                const __int128 micros = std::get<BareTimeDelta>(*s).total_nanos() / 1000;
                if (micros > std::numeric_limits<std::int64_t>::max() || micros < std::numeric_limits<std::int64_t>::min()) {
                    error = "a duration exceeds the range of Arrow's duration[us]";
                    return nullptr;
                }
            }
            auto n = node("tDu", std::move(name), length);
            set_validity(*n, samples);
            n->buffers.push_back(fixed_width<std::int64_t>(samples, [](const TypedValue& v) {
                return static_cast<std::int64_t>(std::get<BareTimeDelta>(v).total_nanos() / 1000);
            }));
            return n;
        }
        case TypedKind::DateTime: {
            // Timestamp in microseconds with no time zone; epoch seconds scaled by a million plus
            // the sub-second nanoseconds cut to microseconds.
            auto n = node("tsu:", std::move(name), length);
            set_validity(*n, samples);
            n->buffers.push_back(fixed_width<std::int64_t>(samples, [](const TypedValue& v) {
                const BareDateTime& t = std::get<BareDateTime>(v);
                return t.epoch_seconds() * 1'000'000 + t.nanosecond() / 1000;
            }));
            return n;
        }
        case TypedKind::Reference: {
            // A reference becomes a struct of its name and its uint64 id; the struct and the id
            // child share the samples' validity, and the name child is null at the same rows.
            auto n = node("+s", std::move(name), length);
            set_validity(*n, samples);
            std::vector<const std::string*> names;
            for (const TypedValue* s : samples) names.push_back(s ? &std::get<ExternalObject>(*s).name : nullptr);
            auto names_node = utf8(names, "name");
            if (!names_node) {
                error = "its reference names exceed the 2 GiB of an Arrow utf8 array";
                return nullptr;
            }
            auto ids = node("L", "id", length);
            set_validity(*ids, samples);
            ids->buffers.push_back(
                fixed_width<std::uint64_t>(samples, [](const TypedValue& v) { return std::get<ExternalObject>(v).id; }));
            n->children = {std::move(names_node), std::move(ids)};
            return n;
        }
    }
    // Reached only for a kind no case names; `error` is left as it was.
    return nullptr;
}

// The dictionary of one attribute: all of its samples, in domain order.
std::shared_ptr<const ArrowNode> dictionary(const AttrSpec& attr, std::string& error) {
    // One entry per domain, in domain order, so a row's domain index reads straight into this
    // dictionary; a domain without a sample is a null entry.
    Samples samples;
    samples.reserve(attr.domains.size());
    bool present[kKinds] = {};
    for (const DomainSpec& domain : attr.domains) {
        samples.push_back(domain.sample ? &*domain.sample : nullptr);
        if (domain.sample) present[static_cast<std::size_t>(kind_of(*domain.sample))] = true;
    }
    std::vector<TypedKind> kinds;
    for (std::size_t k = 0; k < kKinds; ++k)
        if (present[k]) kinds.push_back(static_cast<TypedKind>(k));

    // No present sample at all: an all-null utf8 of the same length keeps the indices valid.
    if (kinds.empty()) return utf8(std::vector<const std::string*>(samples.size(), nullptr), "");
    // A single kind needs no wrapping, so the dictionary is that kind's plain array.
    if (kinds.size() == 1) return typed_array(kinds[0], samples, "", error);

    // Mixed kinds: a struct with one field per kind present, the sample's own field set and the
    // others null, an absent sample a null struct. A dense union would say the same, but polars
    // and several other consumers cannot read unions.
    auto n = node("+s", "", static_cast<std::int64_t>(samples.size()));
    // The struct's own validity follows the samples; each child is null wherever the sample is of
    // another kind or absent.
    set_validity(*n, samples);
    for (TypedKind kind : kinds) {
        Samples own;
        own.reserve(samples.size());
        for (const TypedValue* s : samples) own.push_back(s && kind_of(*s) == kind ? s : nullptr);
        auto child = typed_array(kind, own, kKindNames[static_cast<std::size_t>(kind)], error);
        // Any child that has no Arrow form makes the whole dictionary fail, with that child's
        // message left in `error`.
        if (!child) return nullptr;
        n->children.push_back(std::move(child));
    }
    return n;
}

}  // namespace

std::vector<std::string> arrow_column_names(const std::vector<AttrSpec>& attrs, bool reasons) {
    // `price` and `reason` are reserved even when no reasons are asked for, so an attribute never
    // takes a fixed column's name.
    std::unordered_set<std::string> used{"price", "reason"};
    std::vector<std::string> names;
    names.reserve(attrs.size() + 2);
    for (const AttrSpec& attr : attrs) {
        std::string name = attr.name;
        // Appends the first free numeric suffix. Example: attributes "a", "a", "price" become "a",
        // "a_2", "price_2".
        for (std::size_t n = 2; used.contains(name); ++n) name = attr.name + "_" + std::to_string(n);
        used.insert(name);
        names.push_back(std::move(name));
    }
    names.push_back("price");
    if (reasons) names.push_back("reason");
    return names;
}

std::variant<ArrowTableLayout, std::string> ArrowTableLayout::make(const TablePlan& plan, bool reasons) {
    ArrowTableLayout layout;
    layout.reasons_ = reasons;
    layout.names_ = arrow_column_names(plan.attrs(), reasons);
    for (std::size_t a = 0; a < plan.width(); ++a) {
        const AttrSpec& attr = plan.attrs()[a];
        // Keeps every domain index at most kMaxIndex, which lets batch hand the index buffer over
        // as int32 without conversion.
        if (attr.domains.size() > static_cast<std::size_t>(kMaxIndex))
            return "Attribute '" + attr.name + "' has more domains than an Arrow dictionary column indexes (2**31 - 1)";
        std::string error;
        // Built once here and shared by every schema and batch of this layout.
        auto values = dictionary(attr, error);
        if (!values) return "Attribute '" + attr.name + "' has no Arrow form: " + error;
        layout.dictionaries_.push_back(std::move(values));
    }
    return layout;
}

std::shared_ptr<const ArrowNode> ArrowTableLayout::schema() const {
    // Length-0 nodes describe the types only; the root and the attribute columns are non-nullable,
    // while price stays nullable for undefined rows.
    auto root = node("+s", "", 0);
    root->flags = 0;
    for (std::size_t a = 0; a < dictionaries_.size(); ++a) {
        auto column = node("i", names_[a], 0);
        column->flags = 0;
        column->dictionary = dictionaries_[a];
        root->children.push_back(std::move(column));
    }
    root->children.push_back(node("g", "price", 0));
    if (reasons_) {
        auto reason = node("i", "reason", 0);
        // The real titles differ per batch, so the schema carries only an empty utf8 dictionary of
        // the right type.
        reason->dictionary = node("u", "", 0);
        root->children.push_back(std::move(reason));
    }
    return root;
}

std::shared_ptr<const ArrowNode> ArrowTableLayout::batch(PricedRows rows) const {
    const auto length = static_cast<std::int64_t>(rows.count);
    auto root = node("+s", "", length);
    root->flags = 0;
    // The struct itself has no validity buffer; rows are never null as a whole.
    root->buffers = {nullptr};
    for (std::size_t a = 0; a < dictionaries_.size(); ++a) {
        // Domain indices are below 2^31 (checked by make), so the uint32 column reads as int32.
        auto column = node("i", names_[a], length);
        column->flags = 0;
        // No validity buffer: every row has a domain index, and the index buffer is taken over
        // from `rows` without copying.
        column->buffers = {nullptr, std::move(rows.indices[a])};
        column->dictionary = dictionaries_[a];
        root->children.push_back(std::move(column));
    }
    auto price = node("g", "price", length);
    price->null_count = static_cast<std::int64_t>(rows.undefined);
    // The priced bitmap is attached only when some row is undefined, so a fully priced batch
    // reports no nulls and has no bitmap.
    price->buffers = {rows.undefined ? rows.priced : nullptr, rows.prices};
    root->children.push_back(std::move(price));

    if (reasons_) {
        // Titles in order of first appearance; a row's code is its title's position.
        auto codes = std::make_shared<ArrowBuffer>(rows.count * sizeof(std::int32_t), true);
        auto valid = std::make_shared<ArrowBuffer>((rows.count + 7) / 8, true);
        // Keyed by views into rows.titles, which stay alive for this whole call.
        std::unordered_map<std::string_view, std::int32_t> code_of;
        std::vector<const std::string*> titles;
        std::int64_t nulls = 0;
        // Example: titles null, "x", "y", "x" give codes ?, 0, 1, 0, the dictionary "x", "y" and
        // one null; a null row's code is left as allocated and is masked by the bitmap.
        for (std::size_t r = 0; r < rows.count; ++r) {
            const std::optional<std::string>& title = rows.titles[r];
            if (!title) {
                ++nulls;
                continue;
            }
            auto [it, added] = code_of.try_emplace(*title, static_cast<std::int32_t>(titles.size()));
            if (added) titles.push_back(&*title);
            codes->as<std::int32_t>()[r] = it->second;
            set_bit(valid->as<std::uint8_t>(), r);
        }
        auto reason = node("i", "reason", length);
        reason->null_count = nulls;
        // The bitmap is dropped when no row is null, as Arrow allows.
        reason->buffers = {nulls ? std::move(valid) : nullptr, std::move(codes)};
        // The dictionary copies the titles, so the rows' own strings may go with `rows`.
        reason->dictionary = utf8(titles, "");
        root->children.push_back(std::move(reason));
    }
    return root;
}

}  // namespace calvora
