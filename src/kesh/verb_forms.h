#pragma once
// The one declaration of every verb and sub-verb as a user calls it: the
// words that name it, the flags it takes, whether it prints JSON, where its
// usage comes from, what a bare call lacks and, for a verb, its entry point,
// its line in a generated usage and its entries of kesh's usage. The verb
// table, kesh's usage text and the forms the dispatcher holds every call to
// are all made from it (verbs.cpp): the dispatcher reads it to answer --help
// and -h on standard output, to name an unknown flag as it was typed, to
// refuse --json in one sentence where a verb prints no JSON and to refuse a
// bare call that lacks its words. Immutable; safe for concurrent use.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace kesh::cli {

enum class Json {
  kRefused,  // changes something, lists and shows nothing: --json is refused
  kTaken,    // --json prints the same facts as one JSON document
  kAlways,   // the output is JSON already; --json is accepted as said
  kVerb,     // the verb answers every word itself, with 0 (the hook, the retired verbs)
};

// A verb's entry point; args are the arguments after the verb.
using RunFn = int (*)(const std::vector<std::string>& args);

struct VerbForm {
  std::string_view words;  // "agent init"
  // The flags of a verb that reads its words by hand, space separated,
  // each spelled "--name"; "--name=" takes a value (a verb whose flag set
  // is its parser names that set instead: parser, below). "*" leaves
  // unknown flags to the verb's own parser, which names them as typed and
  // gives 2 itself. "..." ends the flags at the first word that is not
  // one: what follows is the verb's text, sent as typed.
  std::string_view flags;
  Json json;
  // Where --help gets the usage text: empty runs the form's words with
  // --help and shows what its parser prints; "=" shows the entries of kesh's
  // usage for these words; anything else is the arguments to run instead
  // (a parent whose usage lists this sub-verb), none of which acts.
  std::string_view help = {};
  // A verb's own row (the form of one word) names what runs it; a sub-verb's
  // row leaves these empty.
  RunFn run = nullptr;
  std::string_view line = {};          // one line, shown in a generated usage
  std::string_view writer = "cli";     // the journal writer name while it runs
  // The verb's entries of kesh's usage text, each a synopsis line "  kesh ..."
  // and the lines describing it; kesh's usage is these in table order.
  std::string_view usage = {};
  // What a bare call (the words alone) lacks, as in "missing <needs>": such
  // a call is refused as a usage error, 2. Empty: a bare call runs.
  std::string_view needs = {};
  // A bare call of a verb that only groups sub-verbs prints its usage on
  // standard output and gives 0, as --help does.
  bool bare_is_help = false;
  // For a form kesh's usage has no synopsis of: its synopsis line(s)
  // "  kesh <words> ..." and a sentence or two describing it, as an entry
  // of kesh's usage is written; shown only in its own help.
  std::string_view about = {};
  // The most words a call gives after the form's own, its flags and their
  // values aside (before "--"): a word past them is refused as a usage
  // error, 2, before the verb runs. -1 leaves the count to the verb (a
  // form whose flags are "*", or that takes text).
  int most_words = -1;
  // The topic its --json prints, inside the snapshot envelope {"type",
  // "at", "topic", "data"} ("" with data the whole snapshot or several
  // topics: say which in shows_what). Empty: --json prints one JSON object
  // of the verb's own. Its help says which.
  std::string_view shows = {};
  std::string_view shows_what = {};
  // What defines the form's flags on the flag set its verb parses with:
  // the form takes exactly those, then the words of flags ("..."); a
  // switch takes no value, an alias is taken and not listed. Null where
  // the verb reads its words by hand.
  DefineFlagsFn parser = nullptr;
};

// The program's forms: its one declaration table.
std::span<const VerbForm> VerbForms();

// The hook's form alone, the row of VerbForms() that names "hook": the
// hook's calls are held to it without reading the rest of the table.
std::span<const VerbForm> HookForms();

// kesh's usage text as declared, before its placeholders are filled: the
// heading, every verb's entries in table order, then the environment.
std::string DeclaredUsage();

// The form args (the verb first) call: the longest form whose words begin
// args. Null when no form's first word is args[0].
const VerbForm* FindForm(std::span<const VerbForm> forms, const std::vector<std::string>& args);

// Whether FormFlags gives the hidden spellings (a flag set's aliases).
enum class HiddenFlags { kIncluded, kLeftOut };

// The flags of a form, each spelled "--name", or "--name=" where it takes a
// value: its parser's in the order defined (aliases after, unless left
// out), then the words of its flags ("*" and "..." as written).
std::vector<std::string> FormFlags(const VerbForm& form, HiddenFlags hidden = HiddenFlags::kIncluded);

// The usage entries of kesh's usage text for words: each synopsis line that
// begins "kesh <words>" and the lines describing it. The longest prefix of
// words that has entries is used; empty when even the verb has none.
std::string UsageEntries(std::string_view usage, std::string_view words);

// The synopses and descriptions of words in usage, one synopsis line per
// choice: a line offering several ("kesh agent new [--name <name>] | init
// --name <name>", "kesh bench [...] · kesh bench fixture --out DIR") gives
// each choice as a line of its own, its verb named, and the lines that
// describe them after the last. Only the choices that begin with words
// (a verb's choices include its sub-verbs'); empty when none does.
std::string FormEntries(std::string_view usage, std::string_view words);

// The verb nearest to word by edit distance, among names, when it is near
// enough to be a slip of the keyboard (at most 2 edits, and fewer than half
// the word's letters); empty otherwise.
std::string_view NearestVerb(std::span<const std::string_view> names, std::string_view word);

}  // namespace kesh::cli
