#include "wire/topics_work.h"

namespace kesh::wire {

KESH_JSON_RECORD(WorkAgent,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(agent, "agent"),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(active, "active"),
    KESH_F(ready, "ready"));

KESH_JSON_RECORD(Work,
    KESH_F(agents, "agents"),
    KESH_F(note, "note", json::kOmitEmpty));

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(WorkAgent);
KESH_WIRE_CODEC_BY_TABLE(Work);
