/*
 * Turns a checkout's workers.toml into a slot limit and a busy-line preference. SettingsAt does
 * the work: it reads the file within a size bound, parses it, then judges the two keys separately
 * and gathers its complaints into one note. RepoSettings first asks git for the checkout's top
 * folder, and LimitAt drops the preference. A file that cannot be read or parsed returns early
 * with default settings.
 */
#include "slotlimit/slotlimit.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"

namespace kesh::slotlimit {

namespace {

// The file is a handful of lines; a bound keeps a hostile checkout from
// making the reader swallow something huge, and a FIFO from hanging it.
constexpr size_t kMaxFileBytes = 1 << 20;

// A value in its default text form, the way a generic decoder prints it.
std::string ValueText(const toml::node& node) {
  // A string comes back bare, without quotes, even inside an array: ["a", "b"] prints as [a b].
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return Itoa(i->get());
  if (auto f = node.as_floating_point()) return FormatFloat(f->get(), 'g', -1, 64);
  if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
  if (auto a = node.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ' ';
      out += ValueText(*a->get(i));
    }
    return out + "]";
  }
  if (auto t = node.as_table()) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : *t) sorted[std::string(k.str())] = ValueText(v);
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
    return out + "]";
  }
  // What is left here are TOML's dates and times, which the library can stream itself.
  std::ostringstream os;
  node.visit([&](const auto& v) { os << v; });
  return os.str();
}

}  // namespace

Reading SettingsAt(const std::string& top) {
  const std::string path = top + "/.kesh/workers.toml";
  Reading out;
  Result<std::string> file = ReadFileBounded(path, kMaxFileBytes);
  if (!file) {
    // A missing file is the ordinary case of a repository without settings, so it leaves no note.
    if (file.error().code() == Code::kNotFound) return out;
    out.note = path + " could not be read (" + file.error().text() +
               "), so this repository sets no slot limit.";
    return out;
  }

  toml::table doc;
  // parse_error derives from std::exception, so its handler has to come first or the line and
  // column would be lost.
  try {
    doc = toml::parse(*file, path);
  } catch (const toml::parse_error& e) {
    std::string why = "toml: line " + std::to_string(e.source().begin.line) + ", column " +
                      std::to_string(e.source().begin.column) + ": " +
                      std::string(e.description());
    out.note = path + " does not read (" + std::string(TrimSpace(why)) +
               "), so this repository sets no slot limit.";
    return out;
  } catch (const std::exception& e) {
    out.note = path + " does not read (" + std::string(TrimSpace(e.what())) +
               "), so this repository sets no slot limit.";
    return out;
  }

  std::vector<std::string> notes;
  std::string prefer;
  // Trimming makes a blank value count as absent. A value of another type becomes text, so prefer
  // = 5 is later reported as "5" instead of being ignored.
  if (const toml::node* p = doc.get("prefer")) prefer = std::string(TrimSpace(ValueText(*p)));

  const toml::node* limit = doc.get("limit");
  // as_integer does not convert: 3.0 and "3" both give null here and end up in the note below.
  const toml::value<int64_t>* as_int = limit ? limit->as_integer() : nullptr;
  if (as_int != nullptr && as_int->get() > 0) {
    // The cap is applied in 64 bits, before the cast: 99999999999 becomes 2147483647 rather than
    // being cut to its low bits.
    out.settings.limit = static_cast<int>(std::min<int64_t>(as_int->get(), kMaxLimit));
  } else if (limit != nullptr || prefer.empty()) {
    notes.push_back(path +
                    " does not set `limit` to a number above 0, so this repository sets no "
                    "slot limit.");
  }

  if (prefer.empty() || prefer == "responsive" || prefer == "sooner") {
    out.settings.prefer = prefer;
  } else {
    notes.push_back(path + " sets `prefer` to " + Quote(prefer) +
                    ", which is neither \"responsive\" nor \"sooner\", so a new worker waits "
                    "under the \"responsive\" busy line.");
    // An unknown preference costs only itself: a limit accepted above stays in force.
    out.settings.prefer = "responsive";
  }
  out.note = Join(std::span<const std::string>(notes), " ");
  return out;
}

Reading RepoSettings(const std::string& folder, const gitenv::Runner& run) {
  if (TrimSpace(folder).empty()) return {};
  std::string top = gitenv::Toplevel(folder, run);
  // Without this check an empty top would make SettingsAt look for /.kesh/workers.toml at the
  // filesystem root.
  if (top.empty()) return {};
  return SettingsAt(top);
}

LimitReading LimitAt(const std::string& top) {
  Reading r = SettingsAt(top);
  return {r.settings.limit, std::move(r.note)};
}

}  // namespace kesh::slotlimit
