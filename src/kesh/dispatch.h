#pragma once
// The command dispatcher: takes the first argument as the verb, looks it up
// in the one verb table and runs it. Verbs return 0 on success, 1 on
// failure and 2 on a usage error.

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kesh/verb_forms.h"

namespace kesh::cli {

struct Verb {
  std::string_view name;
  RunFn run;
  std::string_view help;            // one line, shown in a generated usage
  std::string_view writer = "cli";  // the journal writer name while it runs
};

// Every verb word kesh knows (aliases are rows of their own).
std::span<const Verb> Verbs();

// kesh's own usage text.
const std::string& UsageText();

// A generated usage for a verb table (tests and small tables).
std::string Usage(std::span<const Verb> verbs);


// Dispatches args (the verb first) over verbs, writing usage and notices to
// out and err. No verb: usage to out, 0, as "help" gives it. Unknown verb:
// one line to err naming it quoted and, when it is a slip away, the nearest
// verb, 2. "help",
// "-h" and "--help": usage to out, 0. A verb that throws is reported on err
// and gives 1. The journal writer name is set to "cli" before the lookup and
// to the verb's writer just before it runs.
// The usage is asked for only when it is written.
int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err, const std::function<std::string_view()>& usage);
int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err);
// The same, holding every verb to the forms' convention before it runs:
// --help, -h and -help anywhere before "--" print the form's usage to out
// and give 0 ("kesh help <verb>" is the same); a flag the form does not
// take is named as typed on err, with the line that says where the usage
// is, and gives 2; --json where the form prints no JSON is refused in one
// sentence, 2. Bare (no words after the form's, --json aside), a form
// that groups sub-verbs prints its usage to out and gives 0, and one that
// needs words is refused on err ("kesh <words>: missing <needs>" and the
// line that says where the usage is), 2.
int Dispatch(std::span<const Verb> verbs, std::span<const VerbForm> forms,
             const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const std::function<std::string_view()>& usage);

// Runs kesh with the process's arguments over Verbs(); returns the exit code.
int Main(int argc, char** argv);

}  // namespace kesh::cli
