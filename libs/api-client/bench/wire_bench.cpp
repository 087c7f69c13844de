// Decoding speed of the strict record readers on a full change-feed page and a snapshot page.

#include <string>

#include <benchmark/benchmark.h>

#include "darsk/api/wire.hpp"

namespace {

std::string changes_page(int entries) {
  std::string body = R"({"changes":[)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += R"({"seq":)" + std::to_string(i + 1) +
            R"(,"op":"upsert","id":"0f8fad5b-d9cb-469f-a165-)" + std::to_string(100000000000 + i) +
            R"(","parentId":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"file","name":"report )" +
            std::to_string(i) +
            R"(.pdf","mimeType":"application/pdf","sizeBytes":123456,"contentHash":)"
            R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("etag":"e-)" +
            std::to_string(i) + R"(","path":"docs/report.pdf","oldPath":null})";
  }
  body += R"(],"nextCursor":500,"hasMore":true,"latest":9000})";
  return body;
}

void BM_ReadChangesPage(benchmark::State& state) {
  const std::string body = changes_page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = darsk::api::read_changes_page(body);
    benchmark::DoNotOptimize(page);
    if (!page) state.SkipWithError("page refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadChangesPage)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
