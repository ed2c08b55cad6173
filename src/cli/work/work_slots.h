#pragma once
// `kesh work slots`: this machine's worker slots, its load and busy line,
// and whether a slot is free; `--limit` and `--prefer` change the machine's
// settings through the work store's own write (with its journal row), and
// `--propose` prints the number proposed from the cores and memory. The
// daemon learns of a change from the journal; nothing is sent to it.

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/tasks/slots.h"

namespace kesh::config {
struct Config;
}

namespace kesh::cli {

// Shown by help and after every usage error.
inline constexpr std::string_view kWorkSlotsUsage =
    "kesh work slots [--limit N] [--prefer responsive|sooner] [--json] | --propose   (N from 1 to 16)";

// The machine's slots, read without writing: the defaults (no slot, limit
// 3, "responsive") when there is no work.db, and nothing is created. Errors:
// the store's opening error; the not-a-slot-store error.
[[nodiscard]] Result<work::SlotsView> readSlotsView(const Context& ctx, const config::Config& cfg);

// The verb with the words after `slots`: 0, 1 (the store), 2 (usage or a
// refused change).
int runWorkSlots(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int runWorkSlotsPropose(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                        std::string_view usage);

}  // namespace kesh::cli
