#pragma once
// `kesh work answer`: the owner answers, from the terminal, the question a
// task, a plan's step or an exploration's round waits on. A task's answer
// is stored and told to the session that asked; a step or a round goes to
// its own answer path.
//
// One thread; the store call runs under a 10 s deadline.

#include <cstdio>
#include <string>
#include <vector>

namespace kesh::cli {

struct workAnswerArgs {
  std::string id;
  std::string words;
  std::string door;
  std::string refusal;      // empty: read
  std::string unknownFlag;  // set with refusal when a flag was not one of the verb's
};
// The words after "answer": an id, the owner's words, `--via <door>`.
workAnswerArgs parseWorkAnswerArgs(const std::vector<std::string>& args);

// Answers the subject named by id; the exit status.
int runWorkAnswer(const std::string& id, const std::string& words, const std::string& door, std::FILE* out,
                  std::FILE* err);

}  // namespace kesh::cli
