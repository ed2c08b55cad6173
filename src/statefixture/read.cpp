/*
 * Counts what a fixture holds by reading its stores back, and turns its marker into a Result and a
 * Result into marker text. Read goes through transcripts, registry, scratchpads, owner statements,
 * outputs and the repository selection in that order. Most failures end it early, and the counts
 * gathered so far come back beside the error. Scratchpad items are looked up by repository id,
 * which RepoIDs works out from the folders that ReadDir lists.
 */
#include "statefixture/read.h"

#include <algorithm>

#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"
#include "onboard/selection_file.h"
#include "outputs/store.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "txindex/store.h"

namespace kesh::statefixture {

// Sorted, so the result does not depend on the order in which the file system lists entries.
kesh::Result<std::vector<std::string>> ReadDir(const std::string& dir) {
  KESH_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::Real().List(dir));
  std::vector<std::string> names;
  for (fs::DirEntry& e : entries)
    if (e.dir) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves out a folder that resolves to no repository, and gives an empty list when the folder of
// repositories can't be read. Read then counts no scratchpad items for them and reports no error.
std::vector<std::string> RepoIDs(const Layout& l) {
  std::vector<std::string> ids;
  kesh::Result<std::vector<std::string>> names = ReadDir(l.Repos);
  if (!names) return ids;
  for (const std::string& name : *names) {
    std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(path::Join(l.Repos, name));
    if (ref) ids.push_back(ref->id);
  }
  return ids;
}

std::pair<Counts, Status> Read(const Layout& l) {
  Counts c;
  std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(l.StateDir);
  // Closes the registry on the early returns too. It is declared after reg, so it runs before reg
  // is destroyed.
  struct Closer {
    registry::Registry* r;
    ~Closer() { (void)r->Close(); }
  } closer{reg.get()};

  kesh::Result<registry::TranscriptCounts> tx = reg->TranscriptStats();
  // A failed query and a count of zero files both lead to the index.gob figures, so an error here
  // is not reported.
  if (tx && tx->files > 0) {
    c.Files = tx->files;
    c.UsageRecords = tx->samples;
  } else {
    std::unique_ptr<txindex::Store> legacy = txindex::Store::Load(
        path::Join(l.StateDir, "index.gob"), {.notice = [](std::string_view) {}});
    txindex::Stats st = legacy->Stats();
    c.Files = st.Files;
    c.UsageRecords = st.Samples;
  }

  registry::CheckedSnapshot snap = reg->Model().SnapshotChecked();
  if (!snap.status) return {c, snap.status};
  // Agents in the registry that are not declared are left out of the count.
  for (const auto& [id, a] : snap.state->Agents)
    if (a->Declared) c.Agents++;
  for (const auto& [id, x] : snap.state->Sessions) {
    c.Sessions++;
    if (IsZero(x->EndedAt)) c.LiveSessions++;
    if (!x->Rare->Question.empty()) c.WaitingSessions++;
  }
  for (const std::string& id : RepoIDs(l)) {
    kesh::Result<std::vector<topics::scratchpad::ScratchpadItem>> items = topics::scratchpad::ScratchpadTables(*reg).ScratchpadItems(id);
    if (!items) return {c, Fail(items.error())};
    c.ScratchpadItems += static_cast<int64_t>(items->size());
  }
  kesh::Result<std::vector<registry::OwnerStatementRow>> words = reg->OwnerWords().OwnerStatements(Time{});
  if (!words) return {c, Fail(words.error())};
  c.OwnerStatements = static_cast<int64_t>(words->size());

  {
    // The store is opened, counted and closed within this block. An absent map leaves its count at
    // 0.
    std::unique_ptr<outputs::Store> out = outputs::Store::NewReader(l.StateDir);
    std::shared_ptr<const outputs::State> s = out->Snapshot();
    if (s->Announced) {
      c.Outputs = static_cast<int64_t>(s->Announced->size());
      for (const auto& [id, a] : *s->Announced)
        if (a->Source == "mcp") c.MCPOutputs++;
    }
    if (s->Reviewed) c.ReviewedOutputs = static_cast<int64_t>(s->Reviewed->size());
    (void)out->Close();
  }

  kesh::Result<onboard::Selection> sel = onboard::LoadSelection(l.StateDir);
  if (!sel) return {c, Fail(sel.error())};
  c.Repositories = static_cast<int64_t>(sel->selected.size());
  return {c, Ok()};
}

// A failed read and text that does not decode both give nullopt, so the caller can't tell them
// apart. The read is bounded at 1 MiB.
std::optional<statefixture::Result> ReadMarker(const std::string& root) {
  kesh::Result<std::string> text = ReadFileBounded(path::Join(root, kMarkerFile), 1 << 20);
  if (!text) return std::nullopt;
  kesh::Result<statefixture::Result> r = json::Decode<statefixture::Result>(*text);
  if (!r) return std::nullopt;
  return *std::move(r);
}

kesh::Result<std::string> MarkerText(const statefixture::Result& r) {
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(r, json::Options::Indented("", "  ")));
  text += '\n';
  return text;
}

}  // namespace kesh::statefixture
