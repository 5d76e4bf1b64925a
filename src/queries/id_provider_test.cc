// The query ID provider on the in-memory database: fetches, the digest it
// hands over, shared lookups, transient and permanent failures, ageing on a
// manual clock and digests offered again until the sink takes them.
#include "queries/id_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/ident.h"
#include "db/fake_database.h"
#include "digest/digest.h"
#include "digest/settings.h"
#include "queries/param_decl.h"

namespace zv::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// kFetch is the only statement the fixture installs a handler for, so the tests see a fetch only
// when the provider puts this marker directly in front of kSqlTextStatement.
constexpr const char* kMarker = "/*zvopts=sampleexplain*/ ";
const std::string kFetch = std::string(kMarker) + std::string(kSqlTextStatement);

// Records every offer in order; while full it refuses everything, otherwise each id is queued the
// first time and skipped afterwards, until Drop forgets the taken ids and bumps the generation.
class FakeSink final : public DigestSink {
 public:
  OfferStatus Offer(uint64_t id, std::string_view digest) override {
    std::lock_guard<std::mutex> lk(mu_);
    offers_.emplace_back(id, std::string(digest));
    if (full_) return OfferStatus::kQueueFull;
    // insert reports false for an id already taken, so a repeated offer answers kSkipped.
    return taken_.insert(id).second ? OfferStatus::kQueued : OfferStatus::kSkipped;
  }
  // gen_ is atomic so DropGeneration can be read without taking mu_.
  uint64_t DropGeneration() const override { return gen_.load(); }

  // The queue forgets what it was given (failed uploads).
  void Drop() {
    std::lock_guard<std::mutex> lk(mu_);
    taken_.clear();
    ++gen_;
  }
  void SetFull(bool full) {
    std::lock_guard<std::mutex> lk(mu_);
    full_ = full;
  }
  std::vector<std::pair<uint64_t, std::string>> Offers() {
    std::lock_guard<std::mutex> lk(mu_);
    return offers_;
  }
  // The offers once there are at least n: the provider offers a new digest
  // from its own task, just after the lookup that fetched it returned.
  std::vector<std::pair<uint64_t, std::string>> OffersAtLeast(size_t n) {
    // Waits at most about 5 seconds (5000 sleeps of 1 ms) and then returns whatever arrived, so
    // the caller's size check shows any shortfall.
    for (int i = 0; i < 5000 && Offers().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Offers();
  }

 private:
  std::mutex mu_;
  bool full_ = false;                                     // guarded by mu_
  std::set<uint64_t> taken_;                              // guarded by mu_
  std::vector<std::pair<uint64_t, std::string>> offers_;  // guarded by mu_
  std::atomic<uint64_t> gen_{0};
};

// The identifier and digest the agent makes of a batch text.
std::pair<uint64_t, std::string> Expected(std::string_view text) {
  std::string buf(CutParamDeclaration(text));
  auto d = digest::Digest(std::span<char>(buf.data(), buf.size()),
                          digest::SqlDigestFlags(digest::AgentDigestFlags().load()));
  return {IDFromBytes(d.digest), std::string(d.digest)};
}

dm_exec_query_stats_row Row(uint64_t hash) {
  dm_exec_query_stats_row r;
  r.query_hash = hash;
  // Bytes 4 and 5 carry the hash's low 16 bits, which the fixture's handler decodes to pick a text
  // or an error; for example hash 300 (0x012C) gives byte 4 = 0x2C and byte 5 = 0x01.
  r.sql_handle = {0x02, 0, 0, 0, static_cast<uint8_t>(hash), static_cast<uint8_t>(hash >> 8)};
  return r;
}

class IDProviderTest : public ::testing::Test {
 protected:
  IDProviderTest() {
    // Answers with the error set for the decoded hash, else one row holding its text, else an
    // empty result, which the tests treat as a plan that left the cache.
    db_.SetHandler(kFetch, [this](const std::vector<db::Value>& args) {
      std::lock_guard<std::mutex> lk(mu_);
      const auto& h = std::get<db::Bytes>(args.at(0));
      // A handle shorter than 6 bytes decodes to hash 0.
      uint64_t hash = h.size() >= 6 ? h[4] | (uint64_t{h[5]} << 8) : 0;
      if (auto e = errors_.find(hash); e != errors_.end()) {
        return db::FakeResult::Failing(e->second);
      }
      std::vector<std::vector<db::Value>> rows;
      if (auto t = texts_.find(hash); t != texts_.end()) rows.push_back({db::Value(t->second)});
      return db::FakeResult::Of({"text"}, std::move(rows));
    });
  }
  // Resets the provider in the body, before any member is destroyed: mu_, texts_, errors_ and
  // info_ are declared after provider_, so they would otherwise be destroyed while its task could
  // still call the handler or the info callback.
  ~IDProviderTest() override { provider_.reset(); }

  void Start() {
    IDProviderOptions o;
    o.marker = kMarker;
    // 7 s differs from the default, so the first test can check that each fetch carries the
    // configured timeout.
    o.fetch_timeout = std::chrono::seconds(7);
    o.clock = &clock_;
    o.uptime = [this] { return uptime_.load(); };
    o.info = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      info_.push_back(line);
    };
    provider_ = newQueryIDProvider(db_, &sink_, std::move(o));
  }
  void Text(uint64_t hash, std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    texts_[hash] = std::move(text);
  }
  void FailWith(uint64_t hash, Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    errors_[hash] = std::move(e);
  }
  size_t Fetches() const { return db_.Calls().size(); }
  std::pair<uint64_t, std::string> ID(uint64_t hash) {
    auto [id, verb] = provider_->ID(Row(hash));
    return {id, std::string(verb)};
  }
  // One ageing pass at the given uptime.
  void AgeAt(uint32_t uptime) {
    clock_.BlockUntilWaiters(1);
    uptime_ = uptime;
    // 900 s matches the default ageing_period, which Start leaves unchanged.
    clock_.Advance(std::chrono::seconds(900));
    clock_.BlockUntilWaiters(1);
  }
  std::vector<std::string> Info() {
    std::lock_guard<std::mutex> lk(mu_);
    return info_;
  }

  db::FakeDatabase db_;
  FakeSink sink_;
  ManualClock clock_;
  // Every lookup made before the first AgeAt is stamped with uptime 1000.
  std::atomic<uint32_t> uptime_{1000};
  std::unique_ptr<QueryIDProvider> provider_;
  std::mutex mu_;
  std::map<uint64_t, std::string> texts_;  // guarded by mu_
  std::map<uint64_t, Error> errors_;       // guarded by mu_
  std::vector<std::string> info_;          // guarded by mu_
};

// The cases are a declaration that is cut, one that never closes and is digested whole, and a
// batch of two statements whose verb comes from the first.
TEST_F(IDProviderTest, IdentifierOfTheBatchTextWithoutItsDeclaration) {
  struct Case {
    const char* text;
    const char* verb;
  };
  const Case cases[] = {
      {"(@P1 int,@P2 nvarchar(10))SELECT * FROM t WHERE a = @P1 AND b = @P2", "select"},
      {"(@P1 int", ""},  // never closes: digested whole
      {"UPDATE Orders SET Qty = 3 WHERE Id = 42; SELECT 1", "update"},
  };
  Start();
  uint64_t hash = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Text(hash, c.text);
    auto [id, digestText] = Expected(c.text);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(ID(hash), std::make_pair(id, std::string(c.verb)));
    // Each case uses a new hash and each new digest is offered once, so the hash also equals the
    // number of offers expected so far.
    auto offers = sink_.OffersAtLeast(hash);
    ASSERT_EQ(offers.size(), hash);
    EXPECT_EQ(offers.back(), std::make_pair(id, digestText));
    const auto call = db_.Calls().back();
    EXPECT_EQ(call.query, kFetch);
    EXPECT_THAT(call.args, ElementsAre(db::Value(Row(hash).sql_handle)));
    EXPECT_EQ(call.options.timeout, std::chrono::seconds(7));
    ++hash;
  }
  // Known hashes are answered without a fetch and without another offer.
  const size_t fetches = Fetches(), offers = sink_.Offers().size();
  for (uint64_t h = 1; h < hash; ++h) (void)ID(h);
  EXPECT_EQ(Fetches(), fetches);
  EXPECT_EQ(sink_.Offers().size(), offers);
  // No result set of any fetch is left open.
  EXPECT_EQ(db_.OpenRows(), 0);
}

// Two lookups of hash 5 arrive while the only fetch is held inside the handler; both must get the
// same answer from that single call.
TEST_F(IDProviderTest, ConcurrentLookupsShareOneFetch) {
  Signal release;
  std::atomic<int> calls{0};
  db_.SetHandler(kFetch, [&](const std::vector<db::Value>&) {
    ++calls;
    release.Wait();
    return db::FakeResult::Of({"text"}, {{db::Value(std::string("DELETE FROM t WHERE a = 1"))}});
  });
  Start();
  std::pair<uint64_t, std::string> a, b;
  std::thread t1([&] { a = ID(5); });
  std::thread t2([&] { b = ID(5); });
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the second thread time to reach its lookup, so it finds the fetch in flight rather than
  // a cached result.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.Fire();
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.second, "delete");
  EXPECT_EQ(sink_.OffersAtLeast(1).size(), 1u);
}

TEST_F(IDProviderTest, TransientFailuresAgeOutUntilTheyArePermanent) {
  // No row: the plan left the cache before its text was asked for.
  Start();
  EXPECT_EQ(ID(3), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(ID(3), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_TRUE(provider_->TakeFetchError().ok());  // no row is no error
  // Too young to age out: nothing happens, nothing is logged.
  AgeAt(1500);
  EXPECT_THAT(Info(), IsEmpty());
  uint32_t now = 1500;
  // Each pass comes 700 s after the last use, which is old enough. After passes 1 to 3 the lookup
  // fetches again (fetches 2, 3 and 4). The pass after the fourth failure marks the hash
  // permanent, so the lookup after pass 4 fetches nothing.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    now += 700;
    AgeAt(now);
    EXPECT_EQ(Info().back(),
              fmt::format("IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; {} perma-errors "
                          "[{} new]",
                          n == 4 ? 1 : 0, n == 4 ? 1 : 0));
    EXPECT_EQ(ID(3), std::make_pair(uint64_t{0}, std::string()));
    EXPECT_EQ(Fetches(), n < 4 ? 1u + n : 4u);
  }
  // Given up for good, even once the text is there.
  Text(3, "SELECT 1");
  // Even well past the ageing threshold and with a text now present, a permanent hash is never
  // fetched again.
  AgeAt(now + 5000);
  EXPECT_EQ(ID(3), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(Fetches(), 4u);
}

// A comment-only text digests to nothing. The hash becomes permanent on its first fetch, is never
// offered, and never appears in an ageing line.
TEST_F(IDProviderTest, TextWithoutADigestIsPermanentAtOnce) {
  Start();
  Text(8, "/* nothing but a comment */");
  EXPECT_EQ(ID(8), std::make_pair(uint64_t{0}, std::string()));
  AgeAt(5000);
  EXPECT_EQ(ID(8), std::make_pair(uint64_t{0}, std::string()));
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_THAT(Info(), IsEmpty());
  EXPECT_THAT(sink_.Offers(), IsEmpty());
}

// A statement error counts as a failed lookup (id 0), and TakeFetchError hands it over exactly
// once.
TEST_F(IDProviderTest, StatementErrorsAreTransientAndReportedOnce) {
  Start();
  const Error timeout = Error("odbc.Error",
                              "SQLExecute: [FreeTDS][SQL Server]Query timeout expired (SQLSTATE "
                              "HYT00, native error 20003)",
                              "HYT00")
                            .WithNumber(20003);
  FailWith(4, timeout);
  EXPECT_EQ(ID(4), std::make_pair(uint64_t{0}, std::string()));
  Status e = provider_->TakeFetchError();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), timeout.message());
  EXPECT_TRUE(provider_->TakeFetchError().ok());
}

TEST_F(IDProviderTest, DigestsAreOfferedUntilTheSinkKeepsThem) {
  Start();
  Text(1, "SELECT a FROM t WHERE b = 1");
  const uint64_t id = Expected("SELECT a FROM t WHERE b = 1").first;
  struct Step {
    const char* name;
    std::function<void()> before;
    size_t offers;  // after one more lookup
  };
  // The offer count rises by one whenever the sink has not kept the digest: while the queue is
  // full, on the lookup that finds room, and after Drop bumps the generation. Once the digest is
  // taken, lookups offer nothing more.
  const Step steps[] = {
      {"first sight, queue full", [&] { sink_.SetFull(true); }, 1},
      {"still full: offered again", [] {}, 2},
      {"room again: offered and taken", [&] { sink_.SetFull(false); }, 3},
      {"taken: not offered again", [] {}, 3},
      {"the queue forgot it: offered again", [&] { sink_.Drop(); }, 4},
      {"taken again", [] {}, 4},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.before();
    EXPECT_EQ(ID(1).first, id);
    EXPECT_EQ(sink_.OffersAtLeast(st.offers).size(), st.offers);
  }
  for (const auto& [oid, d] : sink_.Offers()) EXPECT_EQ(oid, id);
}

TEST_F(IDProviderTest, SuccessfulEntriesAgeOnlyInABigCache) {
  Start();
  constexpr uint64_t kEntries = 20000;
  for (uint64_t h = 1; h <= kEntries; ++h) Text(h, fmt::format("SELECT c{} FROM t", h));
  // This makes 19999 entries, one short of the 20000 that the test treats as a big cache.
  for (uint64_t h = 1; h < kEntries; ++h) ASSERT_NE(ID(h).first, 0u);
  // 19999 entries unused for long: kept.
  AgeAt(1000 + 5000);
  EXPECT_THAT(Info(), IsEmpty());
  // One more makes the cache big; those unused for 70 minutes go, the ones
  // used since stay.
  ASSERT_NE(ID(kEntries).first, 0u);
  uptime_ = 1000 + 5000;
  ASSERT_NE(ID(7).first, 0u);
  // At uptime 5201, the entries last used at 1000 are 4201 s old, one second past 70 minutes, so
  // they go. Entries 7 and 20000, used at 6000, stay.
  AgeAt(1000 + 4200 + 1);
  EXPECT_THAT(Info(), ElementsAre("IDProvider discarded 19998+0=19998 items [20000+0=20000 -> "
                                  "2+0=2]"));
  const size_t fetches = Fetches();
  (void)ID(7);
  (void)ID(kEntries);
  // Entries 7 and 20000 are still cached, while entry 1 was discarded and must be fetched again.
  EXPECT_EQ(Fetches(), fetches);
  (void)ID(1);
  EXPECT_EQ(Fetches(), fetches + 1);
}

}  // namespace
}  // namespace zv::queries
