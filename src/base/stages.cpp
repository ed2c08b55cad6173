#include "base/stages.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kesh {
namespace {

struct Tally {
  std::mutex mu;
  std::vector<std::pair<const char*, int64_t>> rows;  // guarded by mu
};

Tally& TheTally() {
  static Tally* t = new Tally;
  return *t;
}

void PrintAtExit() {
  const std::string text = StagesText();
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

bool ReadOn() {
  const char* v = std::getenv("KESH_STAGES");
  if (v == nullptr || *v == '\0') return false;
  std::atexit(PrintAtExit);
  return true;
}

}  // namespace

bool StagesOn() {
  static const bool on = ReadOn();
  return on;
}

void AddStage(const char* name, int64_t ns) {
  Tally& t = TheTally();
  std::lock_guard lock(t.mu);
  for (auto& [n, total] : t.rows) {
    if (std::string_view(n) == name) {
      total += ns;
      return;
    }
  }
  t.rows.emplace_back(name, ns);
}

std::string StagesText() {
  Tally& t = TheTally();
  std::lock_guard lock(t.mu);
  std::string out;
  for (const auto& [n, total] : t.rows) out += fmt::format("stage {} {}\n", n, total);
  return out;
}

}  // namespace kesh
