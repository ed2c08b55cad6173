/*
 * Removes the JSON files left beside a database once that database exists and they have gone
 * unchanged for longer than kKeep. Sweep needs `name`.db to be a regular file before it looks at
 * either JSON file, then goes through the remover and line sink it was given, or unlink and the
 * log. It returns the paths it removed; a failed removal is logged and left out.
 */
#include "leftovers/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strconv.h"

namespace kesh::leftovers {

namespace {

// The daemon's log, so each line carries its time.
void ToStderr(std::string_view line) { kesh::Log(line); }

int Unlink(const std::string& p) { return unlink(p.c_str()) == 0 ? 0 : errno; }

Time ModTime(const struct stat& st) {
  return FromUnix(static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

}  // namespace

std::vector<std::string> Sweep(const std::string& folder, std::string_view name, Time now,
                               const LineSink& log, const Remover& remove) {
  const LineSink& out = log ? log : LineSink(ToStderr);
  const Remover& rm = remove ? remove : Remover(Unlink);
  std::vector<std::string> removed;
  const std::string n(name);
  struct stat db{};
  if (stat(path::Join(folder, n + ".db").c_str(), &db) != 0 || !S_ISREG(db.st_mode))
    return removed;

  for (const std::string& file : {n + ".json.premigration", n + ".json"}) {
    const std::string p = path::Join(folder, file);
    struct stat st{};
    // lstat does not follow links, so a symbolic link under this name is skipped.
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Duration age = now - ModTime(st);
    // A file exactly kKeep old stays, as does one dated in the future, whose age is negative.
    if (age <= kKeep) continue;
    if (int err = rm(p); err != 0) {
      out("kesh: could not remove " + p + " (" + PathError("remove", p, err).text() +
          "); it is read by nothing since " + n + ".db exists\n");
      continue;
    }
    out("kesh: removed " + p + " (" + Itoa(static_cast<int64_t>(st.st_size)) + " bytes, " +
        FormatDuration(RoundDuration(age, kHour)) + " old) — read by nothing since " + n +
        ".db exists, kept " + FormatDuration(kKeep) + "\n");
    removed.push_back(p);
  }
  return removed;
}

}  // namespace kesh::leftovers
