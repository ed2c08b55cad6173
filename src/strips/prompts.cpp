/*
 * Builds the script and picture prompts from sections of a Markdown document compiled into the
 * program. The document is parsed and checked on first use, and the prompt functions then join
 * named sections with the caller's text.
 */
#include "strips/prompts.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace kesh::strips {

namespace {

constexpr unsigned char kPromptBytes[] = {
#include "strips/prompt_md.inc"
};
constexpr unsigned char kSheetBytes[] = {
#include "strips/kesh_sheet_jpg.inc"
};

constexpr std::string_view kNeeded[] = {"Look", "Voice", "Lettering", "Script instructions", "Picture instructions"};

const std::string& Section(std::string_view name) {
  // Static, because the function returns a reference that must outlive the call. A broken document
  // or an unknown name gives this empty text, not an error.
  static const std::string none;
  Result<const Sections*> s = mustSections();
  if (!s) return none;
  auto it = (*s)->find(name);
  return it == (*s)->end() ? none : it->second;
}

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // Parts are set apart by a blank line and the whole ends in one newline: "a" and "b" give
    // "a\n\nb\n".
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  out += '\n';
  return out;
}

}  // namespace

std::string_view BuiltInPrompt() {
  return std::string_view(reinterpret_cast<const char*>(kPromptBytes), sizeof kPromptBytes);
}

std::string_view CharacterSheet() {
  // The length comes from the array, so zero bytes inside the picture do not end the view.
  return std::string_view(reinterpret_cast<const char*>(kSheetBytes), sizeof kSheetBytes);
}

Sections parseSections(std::string_view document) {
  Sections out;
  std::string name;
  std::string body;
  bool in = false;
  auto flush = [&] {
    // Assignment means that of two sections with the same name the later one wins.
    if (in) out[name] = std::string(TrimSpace(body));
  };
  while (true) {
    const size_t nl = document.find('\n');
    const std::string_view line = document.substr(0, nl);
    // The space is part of the test, so a "### " line is not a heading here and stays in the body.
    if (line.starts_with("## ")) {
      flush();
      name = std::string(TrimSpace(line.substr(3)));
      body.clear();
      in = true;
    } else if (in) {
      if (!body.empty()) body += '\n';
      body += line;
    }
    // The last line has no newline after it; it is handled above before the loop ends, and the
    // flush below stores its section.
    if (nl == std::string_view::npos) break;
    document.remove_prefix(nl + 1);
  }
  flush();
  return out;
}

Status checkSections(const Sections& s) {
  for (std::string_view name : kNeeded) {
    auto it = s.find(name);
    if (it == s.end() || TrimSpace(it->second).empty()) {
      return Fail(Code::kInternal, "strips: prompt.md has no \"## " + std::string(name) + "\" section");
    }
  }
  return Ok();
}

Result<const Sections*> mustSections() {
  // Initialised once, in this order, even when threads race here. The pointer handed out stays
  // valid until the program exits.
  static const Sections parsed = parseSections(BuiltInPrompt());
  static const Status checked = checkSections(parsed);
  if (!checked) return Fail(checked.error());
  return &parsed;
}

std::string ScriptPrompt(std::string_view record, bool done, std::string_view upTo) {
  const std::string state = done ? "The plan is done."
                                 : "The plan is not done: the last caption of panel 3 is TO BE CONTINUED.";
  const std::string rec = "The plan's record:\n\n" + std::string(TrimSpace(record));
  if (upTo.empty()) {
    return Joined({Section("Script instructions"), Section("Voice"), Section("Lettering"), state, rec});
  }
  const std::string earlier =
      "This strip is of an earlier point in the plan: panel 3 is where the plan stood when it reached the "
      "milestone " +
      std::string(upTo) + ". Tell nothing that the record shows happened after it.";
  return Joined({Section("Script instructions"), Section("Voice"), Section("Lettering"), state, earlier, rec});
}

std::string PicturePrompt(std::string_view script) {
  // The views passed to Joined may point at temporary strings, which live until the call has built
  // its result.
  return Joined({Section("Picture instructions"), Section("Look"), Section("Lettering"),
                 "The script:\n\n" + std::string(TrimSpace(script))});
}

}  // namespace kesh::strips
