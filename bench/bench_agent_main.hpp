#pragma once
// The start of a benchmark program whose benchmarks start agents. Agents are handed the running
// program as the server of their tools, so it answers those modes before anything else.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mcp_server/mcp_server.hpp"

namespace bench_support {

inline int run_serving_agent_tools(int argc, char** argv) {
  if (auto client = mcp_server::run_client_mode(std::vector<std::string>(argv, argv + argc))) return *client;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
