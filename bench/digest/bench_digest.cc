// Digest throughput: bytes/s and statements/s of Digest plus the query
// identifier over the T-SQL corpora and a generated OLTP-like mix, and the
// heap allocations per statement (counted by the replaced global operator
// new below). The corpora are read from ZV_TSQL_CORPUS_DIR (environment
// variable, else the build-time default).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/ident.h"
#include "digest/digest.h"

namespace {

// Counts heap allocations across the whole process, including any made by the benchmark library
// itself. Relaxed ordering is enough because only differences between two loads on the measuring
// thread are read.
std::atomic<uint64_t> g_allocations{0};

// A zero-byte request is turned into a one-byte malloc so that new still returns a distinct
// non-null pointer. A failed malloc throws std::bad_alloc, as the throwing forms of new must.
void* CountedAlloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up first. For
// example, n = 10 with a = 16 gives (10 + 15) / 16 * 16 = 16.
void* CountedAlignedAlloc(std::size_t n, std::align_val_t al) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
// The nothrow forms count the same way, but they hand back malloc's null on failure instead of
// throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
// All the replaced new operators get their memory from malloc or aligned_alloc, so every delete
// form, sized or aligned, releases it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using zv::digest::Digest;
using zv::digest::DigestResult;
using zv::digest::SqlDigestFlags;

// The environment variable, when set, overrides the directory compiled in as the
// ZV_TSQL_CORPUS_DIR macro.
std::string CorpusDir() {
  const char* env = std::getenv("ZV_TSQL_CORPUS_DIR");
  return env != nullptr ? env : ZV_TSQL_CORPUS_DIR;
}

// Reads one JSON object per line and keeps only those with a string "sql" member. Parsing is
// called without exceptions, so a malformed line gives a discarded value and is skipped. A missing
// file yields no lines and therefore an empty set, reported on stderr.
std::vector<std::string> LoadCorpus(const std::string& name) {
  std::vector<std::string> out;
  std::ifstream in(CorpusDir() + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("sql") && j["sql"].is_string()) {
      out.push_back(j["sql"].get<std::string>());
    }
  }
  if (out.empty())
    fprintf(stderr, "bench_digest: no statements in %s/%s\n", CorpusDir().c_str(), name.c_str());
  return out;
}

// Parameterised OLTP traffic of about 250 bytes a statement: SELECTs with IN
// lists, multi-row INSERTs, UPDATEs and procedure calls, some with a tagged
// comment in front.
std::vector<std::string> OltpMix(bool tags) {
  // The fixed seed makes each mix identical from run to run. The tagged mix makes extra draws for
  // its comments, so its numbers differ from the untagged mix.
  std::mt19937 rng(42);
  // uniform_int_distribution includes both bounds, so num(1, 9) yields "1" to "9".
  auto num = [&](int lo, int hi) {
    return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    // Tags go on even i only, so with i % 4 choosing the kind, only the SELECT (0) and UPDATE (2)
    // statements ever carry a comment. INSERTs and EXECs never do.
    if (tags && i % 2 == 0) {
      s += "/* app=checkout route=/cart/" + num(1, 40) + " controller=CartController */ ";
    }
    switch (i % 4) {
      case 0:
        s += "SELECT o.OrderID, o.CustomerID, o.Status, o.TotalAmount, o.Currency, o.CreatedAt, "
             "o.UpdatedAt FROM dbo.Orders o WITH (NOLOCK) WHERE o.CustomerID = " +
             num(1, 999999) +
             " AND o.Status IN (N'open', N'pending', N'hold') AND o.ItemCount IN (" + num(1, 9) +
             ", " + num(10, 99) + ", " + num(100, 999) + ") ORDER BY o.CreatedAt DESC";
        break;
      case 1:
        s += "INSERT INTO dbo.OrderLines (OrderID, ProductID, Quantity, UnitPrice) VALUES (" +
             num(1, 999999) + ", " + num(1, 9999) + ", " + num(1, 20) + ", " + num(1, 999) +
             ".25), (" + num(1, 999999) + ", " + num(1, 9999) + ", " + num(1, 20) + ", " +
             num(1, 999) + ".99), (" + num(1, 999999) + ", " + num(1, 9999) + ", " + num(1, 20) +
             ", " + num(1, 999) + ".49), (" + num(1, 999999) + ", " + num(1, 9999) + ", " +
             num(1, 20) + ", " + num(1, 999) + ".00)";
        break;
      case 2:
        s += "UPDATE dbo.Customers SET LastSeen = '2024-05-" + num(10, 28) + " 10:" + num(10, 59) +
             ":00', LastIp = '10.1." + num(0, 255) + "." + num(0, 255) +
             "', SessionCount = SessionCount + 1" +
             ":00', VisitCount = VisitCount + 1, Segment = 'gold' WHERE CustomerID = " +
             num(1, 999999) + " AND TenantID = " + num(1, 50) +
             " AND IsDeleted = 0 AND Region IN ('eu-west', 'us-east')";
        break;
      default:
        s += "EXEC dbo.usp_GetCustomerOrders @CustomerID = " + num(1, 999999) +
             ", @FromDate = '2024-01-" + num(10, 28) + "', @ToDate = '2024-06-" + num(10, 28) +
             "', @PageSize = " + num(10, 100) + ", @PageNumber = " + num(1, 20) +
             ", @IncludeLines = 1, @IncludeReturns = 0, "
             "@Currency = N'EUR', @SortColumn = N'CreatedAt', @SortDescending = 1";
        break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Digests every statement of `stmts` per iteration, in a reused buffer as
// the agent's callers do.
void Run(benchmark::State& state, const std::vector<std::string>& stmts, bool with_id) {
  // The buffer is sized to the longest statement so that any statement fits without a reallocation
  // inside the timed loop.
  const SqlDigestFlags flags = zv::digest::kDefaultAgentDigestFlags;
  size_t longest = 0;
  int64_t bytes = 0;
  for (const std::string& s : stmts) {
    longest = std::max(longest, s.size());
    bytes += static_cast<int64_t>(s.size());
  }
  std::vector<char> buf(longest);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const std::string& s : stmts) {
      // Digest is given a writable span, so the statement is copied in before each call. Every
      // call therefore starts from the statement's own bytes, whatever an earlier call left in the
      // buffer.
      std::memcpy(buf.data(), s.data(), s.size());
      const DigestResult r = Digest(std::span<char>(buf.data(), s.size()), flags);
      // The DigestAndId and DigestOnly pairs over the same set differ only here, so their
      // difference is the cost of IDFromBytes.
      if (with_id) {
        benchmark::DoNotOptimize(zv::IDFromBytes(r.digest));
      } else {
        benchmark::DoNotOptimize(r.digest.data());
      }
    }
    // Only allocations made between these two loads count, so the copying and digesting loop is
    // measured and the setup is not.
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const int64_t n = static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stmts.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetItemsProcessed(n);
  // Both ratios are guarded so that an empty corpus reports 0 rather than dividing by zero.
  state.counters["allocs_per_stmt"] =
      n > 0 ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
  state.counters["avg_bytes"] =
      stmts.empty() ? 0 : static_cast<double>(bytes) / static_cast<double>(stmts.size());
}

const std::vector<std::string>& Set(int which) {
  // The function-local static builds all five sets on the first call, corpora included, and reuses
  // them for every benchmark. Indices 0 to 4 follow the order of this list.
  static const std::vector<std::vector<std::string>> sets = {
      OltpMix(false), OltpMix(true), LoadCorpus("sqllexer_inputs.jsonl"),
      LoadCorpus("scriptdom_statements.jsonl"), LoadCorpus("scriptdom_batches.jsonl")};
  return sets[static_cast<size_t>(which)];
}

void BM_DigestAndId_OltpNoTags(benchmark::State& s) { Run(s, Set(0), true); }
void BM_DigestAndId_OltpTags(benchmark::State& s) { Run(s, Set(1), true); }
void BM_DigestAndId_SqllexerInputs(benchmark::State& s) { Run(s, Set(2), true); }
void BM_DigestAndId_ScriptdomStatements(benchmark::State& s) { Run(s, Set(3), true); }
void BM_DigestAndId_ScriptdomBatches(benchmark::State& s) { Run(s, Set(4), true); }
void BM_DigestOnly_OltpNoTags(benchmark::State& s) { Run(s, Set(0), false); }
void BM_DigestOnly_ScriptdomStatements(benchmark::State& s) { Run(s, Set(3), false); }

BENCHMARK(BM_DigestAndId_OltpNoTags);
BENCHMARK(BM_DigestAndId_OltpTags);
BENCHMARK(BM_DigestAndId_SqllexerInputs);
BENCHMARK(BM_DigestAndId_ScriptdomStatements);
BENCHMARK(BM_DigestAndId_ScriptdomBatches);
BENCHMARK(BM_DigestOnly_OltpNoTags);
BENCHMARK(BM_DigestOnly_ScriptdomStatements);

}  // namespace

BENCHMARK_MAIN();
