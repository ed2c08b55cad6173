#pragma once
// A sweep's record set against the owner's answer key: fold recall by
// group, strict recall with the key's survivor, precision of the proposed
// folds, and every hit, miss and false fold with the ranking and the
// model's words behind it. Pure functions apart from LoadKey's read.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "relatedwork/sweep.h"

namespace kesh::relatedwork {

struct KeySource {
  std::string Plan;
  std::string Written;    // year-month-day
  std::string WrittenAt;  // RFC 3339, may be empty
};
KESH_JSON_RECORD(KeySource, KESH_F(Plan, "plan"), KESH_F(Written, "written"), KESH_F(WrittenAt, "written_at"));

struct KeyFold {
  std::string Survivor;
  std::vector<std::string> Members;
  std::string Kind;
  std::string Why;
  std::string Note;
};
KESH_JSON_RECORD(KeyFold, KESH_F(Survivor, "survivor"), KESH_F(Members, "members"), KESH_F(Kind, "kind"),
                 KESH_F(Why, "why"), KESH_F(Note, "note"));

struct KeyRelated {
  std::string Name;
  std::vector<std::string> Members;
  std::string Why;
};
KESH_JSON_RECORD(KeyRelated, KESH_F(Name, "name"), KESH_F(Members, "members"), KESH_F(Why, "why"));

// The owner's answer key for one board.
struct Key {
  KeySource Source;
  std::vector<KeyFold> Folds;
  std::vector<KeyRelated> Related;

  // "written_at" when set, else "written".
  std::string keyWritten() const;
  // Each of a and b created after the key was written, with its day and time.
  std::vector<std::string> filedAfter(const std::string& a, const std::string& b,
                                      const std::map<std::string, std::string>& created) const;
};
KESH_JSON_RECORD(Key, KESH_F(Source, "source"), KESH_F(Folds, "folds"), KESH_F(Related, "related"));

struct Report {
  std::string SweepID;
  std::string Repository;
  int Depth = 0;
  int ReportDepth = 0;
  int Calls = 0;
  int CallCap = 0;
  int Retries = 0;
  std::string KeyPlan;
  std::string KeyWritten;
  int Hits = 0;
  int Scorable = 0;
  int StrictHits = 0;
  int Correct = 0;
  int Proposed = 0;
  std::vector<std::string> HitLines;
  std::vector<std::string> Misses;
  std::vector<std::string> FalseFolds;
  std::vector<std::string> NewSinceKey;
  std::vector<std::string> WrongSurvivor;
  std::vector<std::string> SurvivorGone;
  std::vector<std::string> NotScorable;
  bool RecallOK = false;
  bool PrecisionOK = false;
  bool Pass = false;

  std::string Text() const;
};
KESH_JSON_RECORD(Report, KESH_F(SweepID, "SweepID"), KESH_F(Repository, "Repository"), KESH_F(Depth, "Depth"),
                 KESH_F(ReportDepth, "ReportDepth"), KESH_F(Calls, "Calls"), KESH_F(CallCap, "CallCap"),
                 KESH_F(Retries, "Retries"), KESH_F(KeyPlan, "KeyPlan"), KESH_F(KeyWritten, "KeyWritten"),
                 KESH_F(Hits, "Hits"), KESH_F(Scorable, "Scorable"), KESH_F(StrictHits, "StrictHits"),
                 KESH_F(Correct, "Correct"), KESH_F(Proposed, "Proposed"), KESH_F(HitLines, "HitLines"),
                 KESH_F(Misses, "Misses"), KESH_F(FalseFolds, "FalseFolds"), KESH_F(NewSinceKey, "NewSinceKey"),
                 KESH_F(WrongSurvivor, "WrongSurvivor"), KESH_F(SurvivorGone, "SurvivorGone"),
                 KESH_F(NotScorable, "NotScorable"), KESH_F(RecallOK, "RecallOK"),
                 KESH_F(PrecisionOK, "PrecisionOK"), KESH_F(Pass, "Pass"));

// Errors: "reading the answer key: %w", "the answer key %s does not read:
// %w", "the answer key %s names no folds".
Result<Key> LoadKey(const std::string& path);
// Never fails: whatever is missing is a finding.
Report Score(const Key& key, const SweepResult& sweep);

// "1st", "2nd", "11th", …; 0 reads "—".
std::string ordinal(int n);
// The sweep's pairs by their pair-order key.
using PairIndex = std::map<work::Pair, const SweepPair*>;
std::string rankWords(const PairIndex& pairs, const std::string& a, const std::string& b);
std::string pairWords(const PairIndex& pairs, int reportDepth, const std::string& a, const std::string& b);
std::string missWhy(const PairIndex& pairs, int reportDepth, const std::string& m, const std::string& s);
std::string broaderSaid(const PairIndex& pairs, const std::string& m, const std::vector<std::string>& survivors);

}  // namespace kesh::relatedwork
