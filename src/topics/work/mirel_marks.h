#pragma once
// The project manager's icon per repository, gathered before a build takes
// the engine's main lock, and the names under which a built-in agent is
// declared in repositories through the rulebook's own charter.
//
// The *With and *In forms are pure functions of their arguments; the
// engine-bound ones read an immutable registry snapshot, take the engine's
// main lock only briefly (for the plugin folder) and the built-in homes'
// own lock. Safe from any thread that holds no engine lock.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "registry/model.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

// One agent icon as the icon loader gives it.
struct mirelIcon {
  std::string SVG;
  std::string D;
  std::string ViewBox;
  std::string Source;  // "icon", "bundled" or "placeholder"
};

// The icon for a repository folder (may be empty), an agent name and a
// plugin glyph file; none when there is nothing to show.
using MirelIconFn = std::function<std::optional<mirelIcon>(const std::string& dir, const std::string& name,
                                                           const std::string& glyph)>;

// The agent icons' loader (assets::LoadIcon): a repository's own icon, the
// plugin glyph, else the name's placeholder.
std::optional<mirelIcon> loadMirelIcon(const std::string& dir, const std::string& name, const std::string& glyph);

// Repository key to its folders in byte order; ids with an empty key are
// left out.
std::map<std::string, std::vector<std::string>> directoriesByRepository(const engine::RepositoryDirs& dirs);

// Repository key to the name the built-in is declared under there, for the
// agents that are that built-in, declared through a built-in charter of the
// rulebook plugin, and have a remembered home; none without a registry.
std::optional<std::map<std::string, std::string>> builtInLocalNamesIn(
    const registry::State* st, const std::function<std::string(const std::string& agent_id)>& home,
    std::string_view built_in);
std::optional<std::map<std::string, std::string>> builtInLocalNames(engine::Engine& e, std::string_view built_in);

// The marks over the directory index: the built-in's own glyph (or the
// placeholder) as the fall-back, and each repository's own icon file.
engine::MirelMarks mirelMarksWith(const std::string& plugin_dir,
                                  const std::optional<std::map<std::string, std::string>>& local,
                                  const engine::RepositoryDirs& dirs, const MirelIconFn& icon);
engine::MirelMarks mirelMarksFor(engine::Engine& e, const engine::RepositoryDirs& dirs);

}  // namespace kesh::topics::work
