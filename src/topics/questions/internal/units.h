#pragma once
// The questions family's unit builder, declared by questions.cpp.

#include "engine/unit_run.h"

namespace kesh::topics::questions {

void BuildQuestions(engine::UnitRun& run);

}  // namespace kesh::topics::questions
