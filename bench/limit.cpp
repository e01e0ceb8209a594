// The limit against the engine, both in C++: the parcel tariff's 1,000,000-row table priced by the
// hand-written function and by the engine (price_table_rows, as the table paths of the module call
// it), each on 1 and on 2 threads. Every row's price must agree bit for bit, or the program fails.
// Also the second table (every procedure reads the fastest attribute: nothing to reuse), priced
// by the engine with and without reuse on one thread, and the machine's memory-copy rate.
// Prints one JSON object (rows/s, best of --repeat); bench/limit.py builds and runs it.
//   limit_bench [--repeat R] [--dump PATH]   PATH receives the prices as doubles, NaN where undefined
//   limit_bench --profile N                  only the engine, N times on one thread (for a profiler)
//   limit_bench --profile-limit N            only the limit, N times on one thread
//   limit_bench --profile-no-reuse N         only the engine without reuse, N times on one thread
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/tables/table_batch.hpp"
#include "parcel_tariff.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Prices {
    std::vector<double> value;
    std::vector<std::uint8_t> priced;
};

// Nested loops over the domains, the outer two split between the threads.
void price_by_hand_all(const parcel::Domains& d, Prices& out) {
    const std::size_t inner = d.quantities.size() * d.zones.size() * d.weights.size();
    const std::size_t outer = d.dates.size() * d.start_dates.size();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outer, 1), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t o = range.begin(); o != range.end(); ++o) {
            const calvora::BareDateTime& date = d.dates[o / d.start_dates.size()];
            const calvora::BareDateTime& start = d.start_dates[o % d.start_dates.size()];
            std::size_t row = o * inner;
            for (double quantity : d.quantities)
                for (const auto& zone : d.zones)
                    for (double weight : d.weights) {
                        const std::optional<double> price =
                            parcel::price_by_hand(date, start, quantity, zone ? &*zone : nullptr, weight);
                        out.value[row] = price.value_or(0.0);
                        out.priced[row] = price.has_value();
                        ++row;
                    }
        }
    });
}

template <class Run>
double best_rate(int threads, int repeat, std::size_t rows, Run&& run) {
    tbb::task_arena arena(threads);
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = Clock::now();
        arena.execute(run);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return static_cast<double>(rows) / best;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    const char* dump = nullptr;
    int profile = 0;
    bool profile_limit = false, profile_no_reuse = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump = argv[++i];
        else if (!std::strcmp(argv[i], "--profile") && i + 1 < argc) profile = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--profile-limit") && i + 1 < argc) {
            profile = std::max(1, std::atoi(argv[++i]));
            profile_limit = true;
        } else if (!std::strcmp(argv[i], "--profile-no-reuse") && i + 1 < argc) {
            profile = std::max(1, std::atoi(argv[++i]));
            profile_no_reuse = true;
        } else {
            std::fprintf(stderr, "usage: %s [--repeat R] [--dump PATH] | --profile N | --profile-limit N | --profile-no-reuse N\n", argv[0]);
            return 2;
        }
    }
    const parcel::Domains domains = parcel::domains();
    const calvora::VM vm = parcel::build_program();
    const calvora::TablePlan plan = parcel::table_plan(domains);
    const std::size_t rows = *plan.size();

    Prices by_hand{std::vector<double>(rows), std::vector<std::uint8_t>(rows)};
    std::variant<calvora::PricedRows, calvora::RowFailure> engine;
    auto limit = [&] { price_by_hand_all(domains, by_hand); };
    auto engine_run = [&] { engine = calvora::price_table_rows(vm, parcel::kEntry, plan, 0, rows, false); };
    if (profile) {
        if (profile_limit)
            std::printf("{\"limit_1\": %.0f}\n", best_rate(1, profile, rows, limit));
        else if (profile_no_reuse)
            std::printf("{\"engine_no_reuse_1\": %.0f}\n", best_rate(1, profile, rows, [&] {
                engine = calvora::price_table_rows(vm, parcel::kEntry, plan, 0, rows, false, false);
            }));
        else
            std::printf("{\"engine_1\": %.0f}\n", best_rate(1, profile, rows, engine_run));
        return 0;
    }
    const double limit1 = best_rate(1, repeat, rows, limit), limit2 = best_rate(2, repeat, rows, limit);
    const double engine1 = best_rate(1, repeat, rows, engine_run), engine2 = best_rate(2, repeat, rows, engine_run);
    const double plain1 = best_rate(1, repeat, rows, [&] {
        engine = calvora::price_table_rows(vm, parcel::kEntry, plan, 0, rows, false, false);
    });

    const calvora::VM second_vm = parcel::build_second_program();
    const calvora::TablePlan second_plan = parcel::second_table_plan();
    const std::size_t second_rows = *second_plan.size();
    std::variant<calvora::PricedRows, calvora::RowFailure> second, second_plain;
    // The two ways take turns, so that a change in the machine's load weighs on both alike; each
    // takes a fraction of a second, so three times the turns keep a passing load from deciding.
    double second_reuse1 = 0, second_plain1 = 0;
    for (int i = 0; i < 3 * repeat; ++i) {
        second_reuse1 = std::max(second_reuse1, best_rate(1, 1, second_rows, [&] {
            second = calvora::price_table_rows(second_vm, parcel::kSecondEntry, second_plan, 0, second_rows, false);
        }));
        second_plain1 = std::max(second_plain1, best_rate(1, 1, second_rows, [&] {
            second_plain =
                calvora::price_table_rows(second_vm, parcel::kSecondEntry, second_plan, 0, second_rows, false, false);
        }));
    }
    if (std::memcmp(std::get<calvora::PricedRows>(second).prices->data(),
                    std::get<calvora::PricedRows>(second_plain).prices->data(), second_rows * sizeof(double)) != 0) {
        std::fprintf(stderr, "the second table differs with and without reuse\n");
        return 1;
    }
    // The physical limit of a table written out: copying 256 MiB, one thread, best of the runs.
    std::vector<char> from(std::size_t{256} << 20, 1), to(from.size());
    double copy_seconds = std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::max(repeat, 3); ++i) {
        const auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        copy_seconds = std::min(copy_seconds, std::chrono::duration<double>(Clock::now() - t0).count());
        from[static_cast<std::size_t>(i)] = to[from.size() - 1 - static_cast<std::size_t>(i)];  // keeps the copy
    }

    const auto* priced = std::get_if<calvora::PricedRows>(&engine);
    if (!priced) {
        std::fprintf(stderr, "the engine could not build row %llu\n",
                     static_cast<unsigned long long>(std::get<calvora::RowFailure>(engine).row));
        return 1;
    }
    std::size_t priced_rows = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double mine = by_hand.value[r], theirs = priced->prices->as<double>()[r];
        if (by_hand.priced[r] != priced->has_price(r) ||
            (by_hand.priced[r] && std::memcmp(&mine, &theirs, sizeof(double)) != 0)) {
            std::fprintf(stderr, "row %zu: by hand %s %.17g, engine %s %.17g\n", r, by_hand.priced[r] ? "priced" : "undefined",
                         mine, priced->has_price(r) ? "priced" : "undefined", theirs);
            return 1;
        }
        priced_rows += by_hand.priced[r];
    }
    if (dump) {
        std::FILE* f = std::fopen(dump, "wb");
        if (!f) return std::perror(dump), 1;
        for (std::size_t r = 0; r < rows; ++r) {
            const double v = by_hand.priced[r] ? by_hand.value[r] : std::numeric_limits<double>::quiet_NaN();
            std::fwrite(&v, sizeof v, 1, f);
        }
        std::fclose(f);
    }
    std::printf("{\"rows\": %zu, \"priced\": %zu, \"limit_1\": %.0f, \"limit_2\": %.0f, \"engine_1\": %.0f, "
                "\"engine_2\": %.0f, \"engine_no_reuse_1\": %.0f, \"second_rows\": %zu, \"second_1\": %.0f, "
                "\"second_no_reuse_1\": %.0f, \"copy_bytes_per_s\": %.0f}\n",
                rows, priced_rows, limit1, limit2, engine1, engine2, plain1, second_rows, second_reuse1, second_plain1,
                static_cast<double>(from.size()) / copy_seconds);
    return 0;
}
