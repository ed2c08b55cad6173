#include "engine/stores.h"

namespace kesh::engine {

Result<std::unique_ptr<tail::Tail>> RegistryFile::OpenJournalTail() { return tail::OpenTail(path_); }

Result<std::unique_ptr<tail::Tail>> OutputsFile::OpenJournalTail() { return tail::OpenTail(path_); }

}  // namespace kesh::engine
