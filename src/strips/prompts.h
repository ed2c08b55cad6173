#pragma once
// The prompts of a strip's two Codex calls, composed from the prompt
// document built into the program (prompt.md: five named sections that
// hold the strips' look, voice and lettering rules), and the character
// sheet picture built in beside it.
//
// Pure functions over built-in bytes; safe for concurrent use.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::strips {

using Sections = std::map<std::string, std::string, std::less<>>;

// A Markdown document's sections: a line beginning "## " starts one named
// by the rest of the line, trimmed; its body runs to the next such line,
// trimmed. Text before the first section belongs to none.
Sections parseSections(std::string_view document);

// None when each of the five sections the prompts use has a body that is
// not blank; else "strips: prompt.md has no \"## <name>\" section".
[[nodiscard]] Status checkSections(const Sections& s);

// The built-in document's sections, parsed once; the error of
// checkSections when the build carries a broken document.
[[nodiscard]] Result<const Sections*> mustSections();

// The script call's prompt: its instructions, voice and lettering, whether
// the plan is done, for an earlier milestone (upTo, its title in « »)
// where panel 3 stops, and the record.
std::string ScriptPrompt(std::string_view record, bool done, std::string_view upTo);

// The picture call's prompt for a checked, unquoted script.
std::string PicturePrompt(std::string_view script);

// The built-in document and the character sheet (a 1200 × 800 JPEG of
// Kesh and the owner) as bytes.
std::string_view BuiltInPrompt();
std::string_view CharacterSheet();
inline constexpr std::string_view kSheetName = "kesh-sheet.jpg";

}  // namespace kesh::strips
