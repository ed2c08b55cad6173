#include "kesh/chart_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "assets/assets.h"
#include "base/path.h"
#include "base/strings.h"
#include "hooks/declarations.h"
#include "kesh/termout.h"
#include "platform/terminal.h"

namespace kesh::cli {

std::string walkUp(const std::string& start, const std::function<bool(const std::string&)>& hit) {
  std::string dir = start;
  for (int i = 0; i < kWalkUpFolders; ++i) {
    if (hit(dir)) return dir;
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "";
}

DeclaredRepo declaredRepoFrom(const std::string& start, std::string_view agent) {
  DeclaredRepo out;
  walkUp(start, [&](const std::string& dir) {
    const std::string file = path::Join(dir, ".kesh", "agent.toml");
    Result<std::vector<hooks::NamedCharter>> decls = hooks::NamedCharters(file);
    if (!decls) return false;
    const hooks::DeclaredAgentHit hit = hooks::DeclaredAgent(file, *decls, agent);
    if (!hit.clash.empty()) {
      out.refusal = hit.clash;
      return true;
    }
    if (!hit.ok || TrimSpace(hit.hit.Charter).empty()) return false;
    out.repo = dir;
    out.charter = path::Join(dir, TrimSpace(hit.hit.Charter));
    out.name = std::string(TrimSpace(hit.hit.Name));
    return true;
  });
  return out;
}

DeclaredRepo declaredRepoOf(std::string_view agent) {
  Result<std::string> cwd = path::Getwd();
  if (!cwd) {
    DeclaredRepo out;
    out.refusal = cwd.error().text();
    return out;
  }
  return declaredRepoFrom(*cwd, agent);
}

std::optional<std::string> LineReader::ReadLine() {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (ended_) break;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  if (buf_.empty()) return std::nullopt;
  return std::exchange(buf_, "");
}

std::string askLine(int terminal_fd, LineReader& in, std::FILE* out, std::string_view question,
                    bool* ended) {
  Put(out, question);
  if (terminal_fd >= 0) {
    platform::FlushTypeAhead(terminal_fd);
    in.Drop();
  }
  std::optional<std::string> line = in.ReadLine();
  if (ended != nullptr) *ended = !line.has_value();
  return line ? std::string(TrimSpace(*line)) : std::string();
}

namespace {

bool PathThere(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string noIconLine(const std::string& repo, std::string_view agent) {
  const bool icon = PathThere(assets::IconPath(repo, agent));
  const bool chart = PathThere(assets::ChartPath(repo, agent));
  if (icon && chart) return "";
  if (icon) {
    return fmt::format(
        "  no flow chart yet — the app shows no process for it. `kesh flowchart author {}` "
        "writes one, or the next install will offer to.",
        agent);
  }
  std::string line = fmt::format(
      "  no icon yet — the rail draws a placeholder. `kesh agent icon {}` draws one, or the next "
      "install will offer to.",
      agent);
  if (!chart) line += fmt::format(" No flow chart either — `kesh flowchart author {}` writes one.", agent);
  return line;
}

}  // namespace kesh::cli
