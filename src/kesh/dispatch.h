#pragma once
// The command dispatcher: takes the first argument as the verb, looks it up
// in the one verb table and runs it. Verbs return 0 on success, 1 on
// failure and 2 on a usage error.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::cli {

// A verb's entry point; args are the arguments after the verb.
using RunFn = int (*)(const std::vector<std::string>& args);

struct Verb {
  std::string_view name;
  RunFn run;
  std::string_view help;  // one line, shown in the usage
};

// Every verb kesh knows, in the order the usage lists them.
std::span<const Verb> Verbs();

// The usage text for a verb table.
std::string Usage(std::span<const Verb> verbs);

// Dispatches args (the verb first) over verbs, writing usage and notices to
// out and err. No verb: usage to err, 2. Unknown verb: "kesh: unknown
// command <quoted verb>", a blank line and the usage to err, 2. "help",
// "-h" and "--help": usage to out, 0. A verb that throws is reported on err
// and gives 1.
int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err);

// Runs kesh with the process's arguments over Verbs(); returns the exit code.
int Main(int argc, char** argv);

}  // namespace kesh::cli
