#pragma once
// The row repositories of one build (which repositories each session's row
// belongs to, one spelling and a short name per repository) and the
// where-index that places rows in the owner's workspaces. An index is built
// once and then read; only its memo of display names changes, under the
// engine's main mutex like every read of it.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"
#include "places/helpers.h"
#include "wire/records.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::places {

struct RowRepositories {
  std::vector<std::string> known;
  std::map<std::string, std::string, std::less<>> short_;  // key -> display name
  std::map<std::string, std::vector<wire::RowRepository>> bySession;  // by session id
  std::map<std::string, std::string, std::less<>> canon;  // key -> preferred spelling
  std::vector<std::string> rail;
  // `known`'s keys and short names, made on the first name; `known` is
  // complete once the rows are built.
  std::optional<work::KnownNames> knownNames;
};
using RowsPtr = std::shared_ptr<RowRepositories>;

RowRepositories RowRepositoriesFrom(const outputs::State* state,
                                    const std::vector<std::string>& rail,
                                    const std::vector<std::string>& also_known);

// The display name of an id; empty for an absent index or an empty key.
std::string Name(RowRepositories* rows, std::string_view id);
// {id, its name, relation, last unless zero}; empty for an absent index or key.
std::vector<wire::RowRepository> One(RowRepositories* rows, std::string_view id,
                                     std::string_view relation, Time last);
// Repository key -> the latest time any session was seen there.
std::map<std::string, Time, std::less<>> LastWork(const RowRepositories* rows);
// Without empty keys and later repeats of a key; order kept.
std::vector<wire::RowRepository> DistinctRepositories(const std::vector<wire::RowRepository>& list);
std::vector<outputs::RepositoryEntry> SessionRepositoryEntries(
    const outputs::WorkingRepository* evidence);
void EachRepositoryID(const outputs::WorkingRepository* evidence,
                      const std::function<void(const std::string&)>& fn);
// Lower case preferred, then byte order.
bool BetterSpelling(std::string_view a, std::string_view b);

// The keys of the known repositories and the non-empty keys of the table.
template <class V>
Keys HereKeys(const RowRepositories* rows, const std::map<std::string, V, std::less<>>& table) {
  Keys out;
  if (rows) out = KeySet(rows->known);
  for (const auto& [key, v] : table) {
    if (!key.empty()) out.insert(key);
  }
  return out;
}

// A workspace's repository ids, shared with the store that holds them
// rather than copied: an id can be a million bytes long, and every build
// reads every workspace's list.
class SharedIDs {
 public:
  using List = std::vector<std::string>;
  SharedIDs() = default;
  SharedIDs(List ids) : ids_(std::make_shared<const List>(std::move(ids))) {}
  SharedIDs(std::initializer_list<std::string> ids) : SharedIDs(List(ids)) {}
  explicit SharedIDs(std::shared_ptr<const List> ids) : ids_(std::move(ids)) {}

  const List& get() const { return ids_ ? *ids_ : Empty(); }
  operator const List&() const { return get(); }
  List::const_iterator begin() const { return get().begin(); }
  List::const_iterator end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& operator[](size_t i) const { return get()[i]; }
  const std::string& front() const { return get().front(); }

 private:
  static const List& Empty() {
    static const List kNone;
    return kNone;
  }
  std::shared_ptr<const List> ids_;
};

struct WorkspaceDef {
  std::string Key;
  std::string Name;
  SharedIDs Repositories;
  std::optional<workspaces::Mirror> Mirror;
};

struct WhereIndex {
  std::map<std::string, std::vector<int>, std::less<>> byKey;
  std::vector<WorkspaceDef> defs;
  std::vector<bool> several;
  RowsPtr rows;
  TeamOf teamOf;
  std::shared_ptr<const Keys> here;

  // The row's place in words; see the where text rules.
  wire::RowWhere Of(const std::vector<wire::RowRepository>& repos) const;
  std::string NameOf(const wire::RowRepository& r) const;
};

// None for no definitions.
std::optional<WhereIndex> NewWhereIndex(std::vector<WorkspaceDef> defs, RowsPtr rows,
                                        const std::vector<WorkspaceTeamDef>& teams,
                                        std::shared_ptr<const Keys> here);
// None when the index is absent.
std::optional<wire::RowWhere> Of(const WhereIndex* index,
                                 const std::vector<wire::RowRepository>& repos);

}  // namespace kesh::places
