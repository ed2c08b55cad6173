#pragma once
// The table of a step's input documents, which a plan's waiting step and a
// plan detail's step carry inline and so need where they are written.
// Included by wire sources only.

#include "base/json_record.h"
#include "wire/plans/plan_rows.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(PlanInputs,
    KESH_F(inputs, "inputs", json::kOmitEmpty),
    KESH_F(inputs_label, "inputs_label", json::kOmitEmpty),
    KESH_F(inputs_none, "inputs_none", json::kOmitEmpty));

}  // namespace kesh::wire
