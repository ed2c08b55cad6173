#pragma once
// A session answers its owner's question in its own words: the answer is
// appended to the message thread that holds the question.

#include <optional>
#include <string>

#include "messaging/threads.h"
#include "platform/env.h"
#include "selfreport/caller.h"

namespace kesh::selfreport {

struct ReplyArgs {
  const RuntimeCaller* caller = nullptr;
  std::string ID, Text, Session;
};

struct ReplyEnv {
  std::string state_dir;
  std::string codex_sessions;
  std::string cwd;
  platform::EnvLookup env = platform::ProcessEnv();
};

struct ReplyOutcome {
  std::string text;
  int code = 0;  // 0 recorded, 1 not recorded, 2 a usage error
};
ReplyOutcome Reply(const ReplyEnv& env, const ReplyArgs& a);

struct FoundAsk {
  messaging::Entry ask;
  messaging::Entry key;  // the agent id and name, or the mission, it was found under
};
// Agent threads first, then the legacy mission threads.
std::optional<FoundAsk> FindAsk(const messaging::Threads& threads, const std::string& id);

}  // namespace kesh::selfreport
