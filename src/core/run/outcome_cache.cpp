// The outcome cache's entries: outcomes packed into a tag, a double and a title id, and back.
#include "core/run/outcome_cache.hpp"

#include <bit>
#include <string>
#include <variant>

namespace calvora {

// Outcomes are dropped only when the layout's generation differs. Re-binding to the same layout
// keeps every entry and only replaces the layout pointer and digits, so a new row array can take
// over the outcomes already kept. Resetting leaves titles_ with just id 0, the empty title, and
// clears the key map so ids restart at 1.
void OutcomeCache::bind(const OutcomeLayout& layout, const std::uint32_t* digits) {
    if (generation_ != layout.generation()) {
        entries_.assign(layout.entries(), Entry{});
        titles_.assign(1, Title{});
        title_ids_.clear();
        generation_ = layout.generation();
    }
    layout_ = &layout;
    digits_ = digits;
}

// Reverses keep: an Undefined entry's id selects its title, with id 0 giving the empty Title, and
// a registry error is rebuilt from the kind stored in `title` and the index stored in the bits of
// `value`.
ProcessOutcome OutcomeCache::outcome(const Entry& entry) const {
    switch (entry.kind) {
        case Value: return ProcessResult::value(entry.value);
        case Undefined: return ProcessResult::undefined_titled(titles_[entry.title]);
        case Signal: return ProcessError{BacktrackingSignal{}};
        default:
            return ProcessError{calvora::RegistryError{static_cast<calvora::RegistryError::Kind>(entry.title), std::bit_cast<std::uint64_t>(entry.value)}};
    }
}

void OutcomeCache::keep(Entry& entry, const ProcessOutcome& outcome, std::uint8_t level) {
    entry.level = level;
    if (const auto* result = std::get_if<ProcessResult>(&outcome)) {
        if (result->is_value()) {
            entry.kind = Value;
            entry.value = result->as_value();
            return;
        }
        const Title& title = result->title_of_undefined();
        // Stays 0 when the title has no value, so outcome later yields titles_[0], the empty
        // Title.
        std::uint32_t id = 0;
        if (title.has_value()) {
            // Fixed texts by address, made ones by text: each distinct title is stored once.
            std::string key;
            // A fixed text is keyed by its pointer's bytes, so equal texts at two addresses get
            // two ids. The 'F' and 'T' prefixes keep a made text from matching a pointer's bytes.
            if (const char* fixed = title.fixed_text()) {
                key.assign(1, 'F');
                key.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
            } else {
                key.assign(1, 'T');
                key.append(*title.text());
            }
            // The candidate id is the current size and is pushed only when the key is new, so each
            // id equals its position in titles_.
            auto [found, added] = title_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(titles_.size()));
            if (added) titles_.push_back(title);
            id = found->second;
        }
        entry.kind = Undefined;
        entry.title = id;
        return;
    }
    const ProcessError& error = std::get<ProcessError>(outcome);
    if (std::holds_alternative<BacktrackingSignal>(error)) {
        entry.kind = Signal;
        return;
    }
    const calvora::RegistryError& registry = std::get<calvora::RegistryError>(error);
    entry.kind = RegistryError;
    entry.title = static_cast<std::uint32_t>(registry.kind);
    // bit_cast carries the 64-bit index unchanged through the double, and outcome casts it back.
    entry.value = std::bit_cast<double>(registry.index);
}

}  // namespace calvora
