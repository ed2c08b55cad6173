#pragma once
// ScratchpadTables: the Scratchpad's marks, items, seen marks, settings and
// model judgements in registry.db, on the table path of one Registry handle
// (registry/store.h: TableTx, TableRead). Made per use; it borrows the
// handle, which must outlive it.
// Every write is one journalled immediate transaction that appends its
// journal row (and stores its receipt) only when it changed a row; its
// failure reads "registry: <what>: ..." and rolls everything back. Writes on
// a reader fail with kErrReadOnly; reads on a reader whose file lacks a
// table see no rows. Refusals of bad input come before any transaction.
//
// Threads: safe for concurrent use; every operation takes the handle's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::journal {
struct Pending;
}

namespace kesh::registry {
class Registry;
}

namespace kesh::topics::scratchpad {

class ScratchpadTables {
 public:
  explicit ScratchpadTables(registry::Registry& reg) : reg_(reg) {}

  // The receipt (may be null) rides with the write's journal row.
  [[nodiscard]] Status PutScratchpadMark(const ScratchpadMark& m);
  [[nodiscard]] Status PutScratchpadMarkFor(journal::Pending* receipt, const ScratchpadMark& m);
  [[nodiscard]] Result<bool> DeleteScratchpadMark(std::string_view repo_key,
                                                  std::string_view fingerprint);
  [[nodiscard]] Result<bool> DeleteScratchpadMarkFor(journal::Pending* receipt,
                                                     std::string_view repo_key,
                                                     std::string_view fingerprint);
  // The marks of exactly this key, by time then fingerprint.
  [[nodiscard]] Result<std::vector<ScratchpadMark>> ScratchpadMarks(std::string_view repo_key);
  // Records the current items and, in the same transaction, marks every
  // other present item of the repository left at now; returns those.
  [[nodiscard]] Result<std::vector<ScratchpadItem>> RecordScratchpadItems(
      std::string_view repo_key, const std::vector<ScratchpadItem>& current, Time now);
  // Present and left items, by first seen then fingerprint.
  [[nodiscard]] Result<std::vector<ScratchpadItem>> ScratchpadItems(std::string_view repo_key);
  // Moves a person's seen mark forward to through (never past now, when now
  // is given); an earlier time leaves the stored one.
  [[nodiscard]] Result<SeenMove> MarkScratchpadSeen(std::string_view repo_key,
                                                    std::string_view person_key, Time through,
                                                    Time now);
  [[nodiscard]] Result<SeenMove> MarkScratchpadSeenFor(journal::Pending* receipt,
                                                       std::string_view repo_key,
                                                       std::string_view person_key,
                                                       Time through, Time now);
  // The zero time when none is stored.
  [[nodiscard]] Result<Time> ScratchpadSeen(std::string_view repo_key, std::string_view person_key);
  // Keeps only the spelling of the repository it is given.
  [[nodiscard]] Status PutScratchpadSetting(std::string_view repo_key, std::string_view key,
                                            std::string_view value, Time at);
  // Removes every spelling of the repository for the key.
  [[nodiscard]] Result<bool> DeleteScratchpadSetting(std::string_view repo_key,
                                                     std::string_view key);
  // The value under any spelling of the repository; none when not stored.
  [[nodiscard]] Result<std::optional<std::string>> ScratchpadSettingFor(std::string_view repo_key,
                                                                        std::string_view key);
  // Stored repository key to value, for one setting.
  [[nodiscard]] Result<std::map<std::string, std::string>> ScratchpadSettings(std::string_view key);
  // Whether the owner's words, items, marks or settings know the repository.
  [[nodiscard]] Result<bool> ScratchpadKnows(std::string_view repo_key);
  using WordsCleaner = std::function<std::string(std::string_view)>;
  // Runs the cleaners over the statements and headlines that hold mark
  // literally (ASCII letters in any case); an emptied statement is deleted,
  // an emptied headline kept. Returns how many rows changed.
  [[nodiscard]] Result<int64_t> CleanPastedWords(std::string_view mark,
                                                 const WordsCleaner& statement,
                                                 const WordsCleaner& headline);

  // Reserves a judgement of j's input (InputSHA, RepoKey, Fingerprint, Day
  // and At are used) under the daily cap, or under the bound when b.Cap is
  // positive; ages out old judgements in the same transaction whatever the
  // answer. An error means nothing was reserved.
  [[nodiscard]] Result<JudgeTake> BeginScratchpadJudgementWithin(const ScratchpadJudgement& j,
                                                                 int64_t daily_cap, RepoBound b);
  [[nodiscard]] Result<JudgeTake> BeginScratchpadJudgement(const ScratchpadJudgement& j,
                                                           int64_t daily_cap);
  // Records the verdict on the reservation; nothing when it is gone.
  [[nodiscard]] Status FinishScratchpadJudgement(const ScratchpadJudgement& j);
  // Deletes the reservation made at `at`, only while it is still pending.
  [[nodiscard]] Status ReleaseScratchpadJudgement(std::string_view sha, Time at);
  // From since on (zero: all), by time then input hash.
  [[nodiscard]] Result<std::vector<ScratchpadJudgement>> ScratchpadJudgementsSince(Time since);
  [[nodiscard]] Result<std::vector<ScratchpadJudgement>> ScratchpadJudgements();
 private:
  registry::Registry& reg_;
};

}  // namespace kesh::topics::scratchpad
