#pragma once
// SessionFolders: the sessions' working folders and the agent scopes they
// resolve to, a view over one Registry handle's connection and model
// (store.h) made by its Folders(). Folders are gathered under the handle's
// lock and resolved outside it, so a slow repository resolver never holds
// the lock.
//
// Threads: safe for concurrent use. It borrows the handle's connection and
// model and must not outlive the handle.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "registry/discover.h"

namespace kesh::hooks {
struct Event;
}

namespace kesh::registry {

class Conn;
class ModelTables;
struct State;

class SessionFolders {
 public:
  SessionFolders(Conn& conn, ModelTables& model) : conn_(conn), model_(model) {}

  // The folders of the inputs, and of the sessions they name as recorded,
  // gathered under the lock; the resolver runs after it is released. None
  // when no folder was found. A null event gives nothing.
  std::optional<std::map<std::string, std::string>> ScopesForHooks(
      const std::vector<const hooks::Event*>& events);
  std::vector<std::string> CwdsForDiscovered(const std::vector<Discovered>& found);
  // One scope per distinct folder; none for an empty list. Takes no lock.
  std::optional<std::map<std::string, std::string>> ResolveScopes(
      const std::vector<std::string>& cwds);
  // Every working folder recorded in registry.db, in text order.
  [[nodiscard]] Result<std::vector<std::string>> SessionCwds();

 private:
  using PickFn = std::function<std::vector<std::string>(const State* st)>;
  // Runs pick on the working state under the handle's lock, or on none
  // when the store cannot be opened.
  std::vector<std::string> CwdsLocked(const PickFn& pick);

  Conn& conn_;
  ModelTables& model_;
};

}  // namespace kesh::registry
