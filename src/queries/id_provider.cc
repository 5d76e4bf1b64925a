/*
 * Turns the query hashes of stats rows into 64-bit identifiers taken from the digest of each
 * query's text, and offers new digests to a sink. ID() answers from a ready cache. On a miss, the
 * first caller registers a pending node and sends a request over a channel, and every caller for
 * that hash waits on the node's signal. One background task fetches the text by SQL handle,
 * digests it, fires the node, moves the hash from pending to ready and offers the digest. On a
 * timer it also ages out unused entries and counts failed fetches; all maps, the verb table and
 * the last fetch error are guarded by one mutex.
 */
#include "queries/id_provider.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "api/events/action.h"
#include "base/channel.h"
#include "base/ident.h"
#include "base/uptime.h"
#include "digest/digest.h"
#include "digest/settings.h"
#include "log/log.h"
#include "queries/param_decl.h"

namespace zv::queries {
namespace {

// The sink has not taken the digest yet.
constexpr uint64_t kNotOffered = ~uint64_t{0};
// A failure count above this is permanent.
constexpr uint8_t kMaxFailures = 3;
// Successful entries are dropped only from a cache this big, when unused
// for this long (seconds).
constexpr size_t kReadyKeep = 20000;
constexpr uint32_t kReadyUnused = 4200;
// A failed entry is retried once it is this old (seconds).
constexpr uint32_t kFailedRetry = 600;
// Verbs are first words of statements; a text full of odd first words must
// not grow the verb table without bound.
constexpr size_t kMaxVerbs = 4096;

// A settled entry in the ready cache. An id of 0 marks a fetch that produced none; ID() answers 0
// for it without refreshing lastseen, so age() retires it once it is older than kFailedRetry.
struct idData {
  uint64_t id = 0;
  uint64_t offered = kNotOffered;  // the sink's DropGeneration when it took the digest
  std::string digest;              // kept for offering again; empty when id is 0
  uint32_t lastseen = 0;
  uint16_t verb = 0;  // index into the verb table
};

// Shared by the task and every caller waiting on one hash: the task writes id and verb before
// firing ready, and callers read them only after Wait returns.
struct idNode {
  uint64_t id = 0;
  std::string_view verb;
  Signal ready;
};

struct idRequest {
  uint64_t mssqlID = 0;
  db::Bytes sql_handle;
  std::shared_ptr<idNode> node;
};

class queryIDProvider final : public QueryIDProvider {
 public:
  queryIDProvider(db::Database& db, DigestSink* sink, IDProviderOptions o)
      : db_(db), sink_(sink), o_(std::move(o)) {
    if (!o_.uptime) o_.uptime = [] { return uptime::Get(); };
    if (!o_.info) o_.info = [](const std::string& line) { log::Println(line); };
    if (o_.clock == nullptr) o_.clock = &Clock::Real();
    statement_ = o_.marker + std::string(kSqlTextStatement);
    // Index 0 is the empty verb. std::deque keeps existing elements in place on push_back, so the
    // string_views handed out into verbs_ stay valid.
    verbs_.emplace_back();
    verb_index_.emplace("", 0);
    task_ = std::jthread([this] { run(); });
  }

  ~queryIDProvider() override {
    Close();
    if (task_.joinable()) task_.join();
  }

  std::pair<uint64_t, std::string_view> ID(const dm_exec_query_stats_row& row) override {
    // Read before taking the lock; an entry marked with any other generation, or never offered, is
    // offered again.
    const uint64_t gen = sink_ != nullptr ? sink_->DropGeneration() : 0;
    std::shared_ptr<idNode> node;
    bool created = false;
    std::pair<uint64_t, std::string_view> found{0, {}};
    std::string offer;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = idReadyMap_.find(row.query_hash); it != idReadyMap_.end()) {
        idData& d = it->second;
        if (d.id == 0) return {0, {}};
        d.lastseen = o_.uptime();
        found = {d.id, verbs_[d.verb]};
        if (sink_ == nullptr || d.offered == gen) return found;
        offer = d.digest;
      } else {
        if (auto f = idFailedMap_.find(row.query_hash);
            f != idFailedMap_.end() && f->second > kMaxFailures) {
          return {0, {}};
        }
        // Concurrent misses on one hash share a single node, and only the creator sends a request.
        auto [p, inserted] = idPendingMap_.try_emplace(row.query_hash);
        if (inserted) p->second = std::make_shared<idNode>();
        node = p->second;
        created = inserted;
      }
    }
    if (node == nullptr) {
      // A digest the sink refused or forgot: offer it again.
      Offer(row.query_hash, found.first, offer, gen);
      return found;
    }
    // The send happens outside mu_: if it has to wait for room in the channel, the task must still
    // be able to take mu_ to finish requests.
    if (created) {
      (void)requestCh_.Send(idRequest{row.query_hash, row.sql_handle, node});
    }
    node->ready.Wait();
    return {node->id, node->verb};
  }

  Status TakeFetchError() override {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(fetch_error_, Status::Ok());
  }

  void Close() override { quitCh_.Fire(); }

 private:
  void run() {
    MonoTime next = o_.clock->Monotonic() + o_.ageing_period;
    for (;;) {
      std::optional<idRequest> req;
      std::optional<std::monostate> quit;
      Select sel;
      sel.Recv(quitCh_, quit).Recv(requestCh_, req);
      int which = sel.WaitUntil(*o_.clock, next);
      // The next deadline advances by the period rather than from now, so ageing keeps its cadence
      // while requests keep the task busy.
      if (which == Select::kTimeout) {
        age();
        next += o_.ageing_period;
        continue;
      }
      if (which == 0 || !req) return;
      getID(*req);
    }
  }

  // An empty digest marks the hash permanently failed at once. A fetch error, a missing row, empty
  // text or an id of 0 instead store an id-0 entry, which age() later retires and counts.
  void getID(idRequest& req) {
    std::unique_ptr<action::Timer> timer =
        action::Start("Fetch query text", std::chrono::seconds(4), Duration(0));
    std::string text;
    bool have = false;
    Status err;
    db::QueryOptions qo;
    qo.timeout = o_.fetch_timeout;
    qo.canceller = o_.canceller;
    auto rows = db_.Query(statement_, {db::Value(req.sql_handle)}, qo);
    if (!rows) {
      err = rows.error();
    } else {
      db::Rows& r = **rows;
      if (r.Next()) {
        err = r.Scan(text);
        have = err.ok();
      } else {
        err = r.Err();
      }
      (void)r.Close();
    }
    timer->Done();

    uint64_t id = 0;
    std::string verb;
    std::string digestText;
    bool hard = false;
    if (have && !text.empty()) {
      std::string_view cut = CutParamDeclaration(text);
      // Copied because Digest works on a writable span.
      std::string buf(cut);
      digest::DigestResult d =
          digest::Digest(std::span<char>(buf.data(), buf.size()),
                         digest::SqlDigestFlags(digest::AgentDigestFlags().load()));
      if (d.digest.empty()) {
        hard = true;
      } else {
        id = IDFromBytes(d.digest);
        if (id != 0) {
          verb = std::move(d.verb);
          digestText.assign(d.digest);
        }
      }
    }

    // Errors seen while the canceller reports cancellation are not kept as fetch errors.
    const bool stopping = o_.canceller != nullptr && o_.canceller->Cancelled();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err.ok() && !stopping) fetch_error_ = err;
      const uint16_t vi = VerbLocked(verb);
      req.node->id = id;
      req.node->verb = verbs_[vi];
      req.node->ready.Fire();
      // Pending is removed and ready is added in one locked step, so an ID() caller never finds
      // the hash in neither map and sends a second request.
      idPendingMap_.erase(req.mssqlID);
      if (hard) {
        idFailedMap_[req.mssqlID] = kMaxFailures + 1;
      } else {
        idData& d = idReadyMap_[req.mssqlID];
        // Reset so that no digest or offered generation from an earlier entry survives.
        d = idData{};
        d.id = id;
        d.verb = vi;
        d.lastseen = o_.uptime();
        if (id != 0) {
          d.digest = digestText;
          idFailedMap_.erase(req.mssqlID);
        }
      }
    }
    // Offered outside the lock, with the generation read after the entry was stored.
    if (id != 0 && sink_ != nullptr) Offer(req.mssqlID, id, digestText, sink_->DropGeneration());
  }

  // Hands the digest to the sink; remembers the generation when it was
  // taken, so that a refused one is offered again.
  void Offer(uint64_t hash, uint64_t id, const std::string& digestText, uint64_t gen) {
    OfferStatus st = sink_->Offer(id, digestText);
    if (st == OfferStatus::kQueueFull) return;
    std::lock_guard<std::mutex> lk(mu_);
    // Marks the entry only if it still holds the same id, since age() may have removed it
    // meanwhile; kSkipped counts as taken too.
    if (auto it = idReadyMap_.find(hash); it != idReadyMap_.end() && it->second.id == id) {
      it->second.offered = gen;
    }
  }

  uint16_t VerbLocked(const std::string& verb) {
    if (auto it = verb_index_.find(verb); it != verb_index_.end()) return it->second;
    // Once the table is full, new verbs map to index 0, the empty verb.
    if (verbs_.size() >= kMaxVerbs) return 0;
    auto i = static_cast<uint16_t>(verbs_.size());
    verbs_.push_back(verb);
    verb_index_.emplace(verb, i);
    return i;
  }

  void age() {
    const uint32_t now = o_.uptime();
    size_t before = 0, okBefore = 0, failedBefore = 0, okGone = 0, failedGone = 0, newPerma = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      before = idReadyMap_.size();
      // With 25000 entries at uptime 10000, the limit is 5800, and successes last seen before it
      // are dropped. With fewer than 20000 entries, or at uptime up to 4200, the limit is 0, and
      // no lastseen is below it.
      const uint32_t limit = (now <= kReadyUnused || before < kReadyKeep) ? 0 : now - kReadyUnused;
      // Signed, so during the first 600 seconds the limit is negative and no failed entry is
      // retired.
      const int64_t failedLimit = int64_t{now} - kFailedRetry;
      for (auto it = idReadyMap_.begin(); it != idReadyMap_.end();) {
        const idData& d = it->second;
        if (d.id != 0) {
          ++okBefore;
          if (d.lastseen < limit) {
            ++okGone;
            it = idReadyMap_.erase(it);
            continue;
          }
        } else {
          ++failedBefore;
          if (int64_t{d.lastseen} < failedLimit) {
            // The count rises by one per retirement and stops at kMaxFailures+1. The fourth
            // retirement makes the hash permanent, and ID() then answers 0 without fetching.
            uint8_t& n = idFailedMap_[it->first];
            if (n <= kMaxFailures) ++n;
            ++failedGone;
            if (n > kMaxFailures) ++newPerma;
            it = idReadyMap_.erase(it);
            continue;
          }
        }
        ++it;
      }
    }
    const size_t gone = okGone + failedGone;
    if (gone == 0) return;
    // Only this task writes the failure counts.
    std::string suffix;
    if (!idFailedMap_.empty()) {
      size_t perma = 0;
      for (const auto& [hash, n] : idFailedMap_) perma += n > kMaxFailures ? 1 : 0;
      suffix = fmt::format("; {} perma-errors [{} new]", perma, newPerma);
    }
    o_.info(fmt::format("IDProvider discarded {}+{}={} items [{}+{}={} -> {}+{}={}]{}", okGone,
                        failedGone, gone, okBefore, failedBefore, before, okBefore - okGone,
                        failedBefore - failedGone, before - gone, suffix));
  }

  db::Database& db_;
  DigestSink* const sink_;
  IDProviderOptions o_;
  std::string statement_;

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<idNode>> idPendingMap_;  // guarded by mu_
  std::unordered_map<uint64_t, idData> idReadyMap_;                     // guarded by mu_
  // Written by the task only, under mu_.
  std::unordered_map<uint64_t, uint8_t> idFailedMap_;
  std::deque<std::string> verbs_;                         // guarded by mu_; never shrinks
  std::unordered_map<std::string, uint16_t> verb_index_;  // guarded by mu_
  Status fetch_error_;                                    // guarded by mu_

  Channel<idRequest> requestCh_{200};
  Signal quitCh_;
  std::jthread task_;
};

}  // namespace

std::unique_ptr<QueryIDProvider> newQueryIDProvider(db::Database& db, DigestSink* sink,
                                                    IDProviderOptions options) {
  return std::make_unique<queryIDProvider>(db, sink, std::move(options));
}

}  // namespace zv::queries
