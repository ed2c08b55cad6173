#pragma once
// What install left in each of the runtimes' files it may change, taken
// after the last step that touched the file (the runtimes' own command
// lines included), so that an uninstall can tell a file still exactly as
// install left it, and give the owner their own bytes back whole. Kept in
// the memo files of memo.h; best effort like them. Runs on the install or
// uninstall command's one thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrate/targets.h"

namespace kesh::integrate {

// One file and the memo id it is recorded under.
struct RecordedFile {
  std::string id;
  std::string path;
  // Texts only something of Kesh's puts in the file: a file holding one
  // before any record was kept has no original to give back.
  std::vector<std::string> marks;
};

// Claude Code's settings.json, Codex's hooks.json and config.toml, and the
// two instruction files, in that order.
std::vector<RecordedFile> RecordedFiles(const Account& account = CurrentAccount());

// The memo id of the Codex config file and of the two instruction files.
inline constexpr std::string_view kCodexConfigID = "codex-config";
inline constexpr std::string_view kClaudeGuidanceID = "claude-guidance";
inline constexpr std::string_view kCodexGuidanceID = "codex-guidance";

// Spans one install. Begin notes each file as it is and, for a file with no
// record yet, keeps its bytes (or that it did not exist) as the original;
// Finish records what each file holds now as what install left, unless the
// owner had changed it since the last install (then only a removal entry
// by entry stays possible), and forgets a file the install never touched.
class InstallRecord {
 public:
  static InstallRecord Begin(std::string state_dir, std::vector<RecordedFile> files);
  void Finish() const;

 private:
  struct Start {
    RecordedFile file;
    bool readable = false;
    std::optional<std::string> bytes;      // nullopt: no file
    std::optional<std::string> installed;  // the record before this install
    bool new_record = false;
  };
  std::string state_dir_;
  std::vector<Start> starts_;
};

// The ids of files that hold exactly what install left. Taken before any
// uninstall step runs, since the runtimes' own removals rewrite the files.
std::set<std::string> UnchangedSinceInstall(std::string_view state_dir,
                                            const std::vector<RecordedFile>& files);

// Puts back what the file held before install: its bytes (written through
// links, keeping the file's mode), an empty file, or no file when install
// made it; then forgets the record. Errors: the file system's, with the path.
[[nodiscard]] Status RestoreOriginal(std::string_view state_dir, const RecordedFile& file);

// For a file the owner changed since: removes it when install made it and
// what is left is empty (blank, or an empty JSON object when json), then
// forgets the record. Gives whether it removed the file.
[[nodiscard]] Result<bool> ForgetRecord(std::string_view state_dir, const RecordedFile& file,
                                        bool json);

// The file's bytes, nullopt when it does not exist. Errors: the read's.
[[nodiscard]] Result<std::optional<std::string>> ReadIfExists(const std::string& path);

}  // namespace kesh::integrate
