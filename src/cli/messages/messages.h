#pragma once
// `kesh messages [<agent>]`: the owner's view of the message threads, from
// the running daemon's topic or, without one, built here from the thread
// files; with an agent, one conversation, then a read mark appended to its
// thread file.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "wire/topics_runs.h"

namespace kesh::cli {

// The flags of kesh messages: its parser's definitions, which the
// verb table lists.
struct MessagesFlags {
  bool* peek;
  bool* all;
  bool* as_json;
  bool* utc;
};
MessagesFlags DefineMessagesFlags(FlagSet& flags);

// The thread the argument names (an agent id, else a display name, a
// same-named pair told apart by the scope of the working folder): its
// position or -1, and a refusal when the name stays ambiguous.
std::pair<int, std::string> PickThread(const std::vector<wire::MessageThread>& threads,
                                       const std::string& arg,
                                       const std::function<std::string()>& scope);

std::string PrintThreadList(const wire::Messages& m, bool utc, Time now);
std::string PrintThread(const wire::MessageThread& t, bool utc, bool all, Time now);

std::string Party(const wire::MessageParty& p);
std::string When(Time t, bool utc);
std::string QuoteBlock(std::string_view text);
// Words re-flowed into lines of at most 92 columns, each starting with
// indent blanks.
std::string WrapFrom(std::string_view text, int indent);

// The daemon's messages topic (2 s dial, 10 s exchange); none on any failure.
std::optional<wire::Messages> MessagesSnapshot(const std::string& socket);

int RunMessages(const std::vector<std::string>& args);

}  // namespace kesh::cli
