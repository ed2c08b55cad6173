#pragma once
// The one table of every verb and sub-verb as a user calls it: the words
// that name it, the flags it takes, whether it prints JSON and where its
// usage comes from. The dispatcher reads it to answer --help and -h on
// standard output, to name an unknown flag as it was typed and to refuse
// --json in one sentence where a verb prints no JSON. Immutable; safe for
// concurrent use.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::cli {

enum class Json {
  kRefused,  // changes something, lists and shows nothing: --json is refused
  kTaken,    // --json prints the same facts as one JSON document
  kAlways,   // the output is JSON already; --json is accepted as said
  kVerb,     // the verb answers every word itself, with 0 (the hook, the retired verbs)
};

struct VerbForm {
  std::string_view words;  // "agent init"
  // The flags, space separated, each spelled "--name"; "--name=" takes a
  // value. "*" leaves unknown flags to the verb's own parser, which names
  // them as typed and gives 2 itself. "..." ends the flags at the first word
  // that is not one: what follows is the verb's text, sent as typed.
  std::string_view flags;
  Json json;
  // Where --help gets the usage text: empty runs the form's words with
  // --help and shows what its parser prints; "=" shows the entries of kesh's
  // usage for these words; anything else is the arguments to run instead
  // (a parent whose usage lists this sub-verb), none of which acts.
  std::string_view help = {};
};

// The program's forms.
std::span<const VerbForm> VerbForms();

// The form args (the verb first) call: the longest form whose words begin
// args. Null when no form's first word is args[0].
const VerbForm* FindForm(std::span<const VerbForm> forms, const std::vector<std::string>& args);

// The flag names of a form, "--" and "=" included as written.
std::vector<std::string_view> FormFlags(const VerbForm& form);

// The usage entries of kesh's usage text for words: each synopsis line that
// begins "kesh <words>" and the lines describing it. The longest prefix of
// words that has entries is used; empty when even the verb has none.
std::string UsageEntries(std::string_view usage, std::string_view words);

// The verb nearest to word by edit distance, among names; empty for no
// names.
std::string_view NearestVerb(std::span<const std::string_view> names, std::string_view word);

}  // namespace kesh::cli
