#include "kesh/dispatch.h"

#include <algorithm>
#include <exception>

#include "base/strconv.h"
#include "kesh/hook.h"

namespace kesh::cli {

namespace {

// The verb table. Each verb family adds its rows here:
//   {"version", RunVersion, "print the build stamp"},
const std::vector<Verb>& Table() {
  static const std::vector<Verb> verbs = {
      {"hook", RunHook, "take a runtime's hook call (Claude Code and Codex run it)"},
  };
  return verbs;
}

void Write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

bool IsHelp(std::string_view a) { return a == "help" || a == "-h" || a == "--help"; }

}  // namespace

std::span<const Verb> Verbs() { return Table(); }

std::string Usage(std::span<const Verb> verbs) {
  std::string u = "usage: kesh <command> [arguments]\n";
  if (verbs.empty()) return u;
  size_t width = 0;
  for (const Verb& v : verbs) width = std::max(width, v.name.size());
  u += "\ncommands:\n";
  for (const Verb& v : verbs) {
    u += "  ";
    u += v.name;
    u.append(width - v.name.size() + 3, ' ');
    u += v.help;
    u += '\n';
  }
  return u;
}

int Dispatch(std::span<const Verb> verbs, const std::vector<std::string>& args, std::FILE* out,
             std::FILE* err) {
  if (args.empty()) {
    Write(err, Usage(verbs));
    return 2;
  }
  const std::string& name = args[0];
  auto it = std::find_if(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == name; });
  if (it == verbs.end()) {
    if (IsHelp(name)) {
      Write(out, Usage(verbs));
      return 0;
    }
    Write(err, "kesh: unknown command " + Quote(name) + "\n\n" + Usage(verbs));
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    return it->run(rest);
  } catch (const std::exception& e) {
    Write(err, "kesh: " + name + ": internal error: " + e.what() + "\n");
  } catch (...) {
    Write(err, "kesh: " + name + ": internal error\n");
  }
  return 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Dispatch(Verbs(), args, stdout, stderr);
}

}  // namespace kesh::cli
