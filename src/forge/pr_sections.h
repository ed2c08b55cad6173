#pragma once
// The sections of a pull request's description under the headings the
// owner asked for (the pr_headings setting), each with its items: headings
// of three forms, lists with check boxes, tables, fenced blocks, HTML
// comments and a closing trailer, in one pass. Pure functions, safe from
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/state/records.h"

namespace kesh::outputs {

inline constexpr size_t kMaxPRSections = 12;
inline constexpr size_t kMaxPRSectionItems = 40;
inline constexpr size_t kMaxPRItemRunes = 500;
// The version of the sections' form stored with them.
inline constexpr int64_t kPRSectionsVersion = 3;

// The phrases used when the setting gives none: no phrase, no section.
const std::vector<std::string>& DefaultPRSectionHeadings();

std::vector<PRSection> ParsePRSections(std::string_view body,
                                       const std::vector<std::string>& phrases);

// The setting's phrases, trimmed, empty ones dropped; nullopt unless value
// is a JSON list of strings.
std::optional<std::vector<std::string>> PRHeadingsSetting(std::string_view value);

// Whether a section heading is one the phrase names: the phrase's words
// in order at word boundaries of the heading, a plural "s" allowed.
bool HeadingMatches(std::string_view heading, std::string_view phrase);

// Equal for lists of the same phrases after normalising: sorted, joined
// with "|".
std::string HeadingsKey(const std::vector<std::string>& phrases);

}  // namespace kesh::outputs
