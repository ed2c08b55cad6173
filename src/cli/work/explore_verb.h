#pragma once
// `kesh explore`: the owner's terminal side of explorations. Explorations
// are worked by an agent through its `explore` tool, never from here; here
// the owner lists them, reads one, answers a round's question (go on,
// shelve or hand) and shelves or reopens one with their own words. Handing
// one to the project manager is the agent's act and is refused.
//
// One thread; keeps nothing between runs. The store is reached only through
// the owner verbs' doors (plantool/doors.h).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::cli {

// The dispatcher's entry: runExploreTo on the process's standard streams.
int RunExplore(const std::vector<std::string>& args);
// The verb over the words after `explore`: 0 on success, 1 on a failure, 2
// on a usage error.
int runExploreTo(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
// Records the owner's answer to a round's question (subject E-n or
// E-n/round-k) through the writing door, tells the session concerned, and
// prints what the answer did and, on its own line, whom it was told to.
// verb is the text failures begin with ("kesh explore answer", "kesh work
// answer").
int runExploreAnswer(std::string_view verb, std::string_view subject, std::string_view option,
                     std::string_view words, std::string_view door, std::FILE* out, std::FILE* err);

}  // namespace kesh::cli
