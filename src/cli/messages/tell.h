#pragma once
// `kesh tell`: one message from the session it runs in to the live session
// of a built-in agent in this repository, over the runtime's own channel.
// It carries only a coordinator's question to the project manager and the
// project manager's answer back, and keeps nothing: no thread, no notice,
// no store row.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "selfreport/tell_registry.h"
#include "wire/topics_flowcharts.h"

namespace kesh::registry {
struct State;
}

namespace kesh::cli {

// The flags of kesh tell: its parser's definitions, which the
// verb table lists.
struct TellFlags {
  std::string* session;
  bool* who;
};
TellFlags DefineTellFlags(FlagSet& flags);

struct TellReq {
  std::string Caller;   // the calling session's id
  std::string Agent;    // the addressee as typed
  std::string Session;  // --session
  std::string Words;
  bool Who = false;
  std::optional<wire::RepositoryRef> Repository;  // of the current folder
  bool Placed = false;  // the folder could be placed at all
};

// The built-in's name in the repository of scope: the repository's local
// name for it, else "kesh-" + its table name.
std::string BuiltInNameHere(const registry::State& st, const std::string& scope,
                            std::string_view built_in);

// Every check, the choice of the receiver, the delivery: (the one result
// text, sent). With Who, sent is true exactly when one live session runs.
std::pair<std::string, bool> TellOnce(selfreport::TellRegistry& tr, const TellReq& req);

// The verb: exit 0 when sent, 1 when nothing was, 2 for a usage error.
int RunTell(const std::vector<std::string>& args);

}  // namespace kesh::cli
