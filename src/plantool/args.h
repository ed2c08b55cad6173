#pragma once
// Reading the owner's verbs' arguments: taking one flag out of them, an
// option word at the front of free words, an id followed by the owner's
// words, and the forms of `kesh plan answer`, `supply` and `stop`. The
// plan, explore and work verbs share these, so each refusal reads alike.
//
// Pure functions over the words given; safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::plantool {

// One flag taken out of the arguments. `refusal` empty means success.
struct flagSplit {
  std::vector<std::string> positional;
  std::string value;  // the later of two
  bool present = false;
  std::string refusal;
  std::string unknownFlag;  // the dash argument refused, as typed
};
// `flag value` and `flag=value` set the value; the flag last is refused
// with `missing`; any other dash argument (a lone "-" is positional) is
// refused as not a flag of `verb`, followed by `form` when one is given,
// and named in unknownFlag: a verb refuses it in the program's one form.
flagSplit splitFlag(const std::vector<std::string>& args, std::string_view flag, std::string_view verb,
                    std::string_view missing, std::string_view form);

// An option read at the front of free words: the first word, or the first
// two joined by "_", normalised (end punctuation trimmed, lower-cased,
// "-" read as "_") and found among the ids; the words after it, trimmed.
struct optionAnswer {
  std::string option;
  std::string words;
  bool found = false;
};
optionAnswer splitOptionAnswer(std::string_view text, const std::vector<std::string>& ids);

// The argument form of an id followed by the owner's words, given after
// the id or with `--note`.
struct idWords {
  std::string id;
  std::string words;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the form's
};
struct idWordsForm {
  std::string verb;       // in refusals
  std::string form;       // the usage sentence
  std::function<bool(std::string_view)> isID;
  std::string notID;      // what the id should have been
  std::string needWords;  // the refusal when no words are given
  idWords parse(const std::vector<std::string>& args) const;
};

// approve, revise, stop: the option ids of a gate.
const std::vector<std::string>& gateOptions();
// "--via needs a door: app, cli, relay."
const std::string& viaMissing();

struct planAnswerArgs {
  std::string step;
  std::string option;
  std::string words;
  std::string door;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
// `kesh plan answer <P-n/key> <approve|revise|stop> ["words"] [--via door]`.
planAnswerArgs parsePlanAnswerArgs(const std::vector<std::string>& args);

struct planSupplyArgs {
  std::string step;  // as typed
  std::string ref;   // as typed
  std::string door;
  std::string refusal;      // printed unchanged; empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
// `kesh plan supply <P-n/key> <path-or-link> [--via door]`.
planSupplyArgs parsePlanSupplyArgs(const std::vector<std::string>& args);

// The stop form: a plan id and the owner's words.
const idWordsForm& planStopForm();
idWords parsePlanStopArgs(const std::vector<std::string>& args);

}  // namespace kesh::plantool
