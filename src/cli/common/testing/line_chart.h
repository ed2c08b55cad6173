#pragma once
// A flow chart's JSON for the chart verbs' tests: eight nodes in a line,
// s → p1 … p6 → e. top is spliced into the chart's own members, step into
// the first step ("sub": ...) and edge into the last edge; without start,
// neither the start node nor its edge.

#include <string>

namespace kesh::cli::charttest {

inline std::string LineChart(const std::string& agent, const std::string& top = "", const std::string& step = "",
                             const std::string& edge = "", bool start = true) {
  std::string nodes = start ? R"({"id":"s","kind":"start","label":"A request arrives"},)" : "";
  for (int i = 1; i <= 6; ++i) {
    nodes += R"({"id":"p)" + std::to_string(i) + R"(","kind":"step","label":")" + std::to_string(i) +
             R"( · Work")" + (i == 1 ? step : "") + "},";
  }
  nodes += R"({"id":"e","kind":"end","label":"Done"})";
  std::string edges = start ? R"({"from":"s","to":"p1"},)" : "";
  for (int i = 1; i < 6; ++i) {
    edges += R"({"from":"p)" + std::to_string(i) + R"(","to":"p)" + std::to_string(i + 1) + R"("},)";
  }
  edges += R"({"from":"p6","to":"e")" + edge + "}";
  return R"({"agent":")" + agent + R"(","title":"Ostra reviews")" + top + R"(,"nodes":[)" + nodes +
         R"(],"edges":[)" + edges + "]}";
}

}  // namespace kesh::cli::charttest
