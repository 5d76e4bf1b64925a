// Test doubles for the tag syncer: a ticker subscription whose ticks the
// test sends by hand, and an API client that records ModifyTags calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/tags/tags.h"
#include "runtime/ticker.h"

namespace zv::tags::testing {

// Bounded waits: generous, since a loaded sanitizer build can be slow; a
// passing test never waits this long.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Ticks by hand. The queue has room for one tick, as the ticker's has.
class FakeSubscriber final : public runtime::polytick::Subscriber {
 public:
  std::shared_ptr<runtime::polytick::TickQueue> C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch_->Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }
  void SetPeriod(int period, int offset) override {
    std::lock_guard<std::mutex> lk(mu_);
    periods_.emplace_back(period, offset);
  }
  void Unsubscribe() override {
    unsubscribed_ = true;
    ch_->Close();
  }

  // Hands over one tick (waits until the previous one was taken).
  bool Tick() { return ch_->Send(TimePoint(std::chrono::seconds(1'700'000'000))); }

  // Returns once every tick handed over before has been handled completely:
  // the push task takes a tick only after it has finished the one before.
  bool Flush() {
    if (!Tick() || !Tick()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ch_->Len() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<std::pair<int, int>> Periods() const {
    std::lock_guard<std::mutex> lk(mu_);
    return periods_;
  }
  bool Unsubscribed() const { return unsubscribed_; }

 private:
  const std::string name_ = "TagSyncer";
  const std::shared_ptr<runtime::polytick::TickQueue> ch_ =
      std::make_shared<runtime::polytick::TickQueue>(1);
  mutable std::mutex mu_;
  std::vector<std::pair<int, int>> periods_;  // guarded by mu_
  std::atomic<bool> unsubscribed_{false};
};

struct ModifyCall {
  uint64_t host = 0;
  std::vector<api::Tag> additions;
  std::vector<std::string> removals;
};

// Records every ModifyTags call and answers with `reply` (200 OK unless set).
class FakeModifier final : public TagModifier {
 public:
  FakeModifier() { reply_.response = api::ApiResponse{.status = "200 OK", .status_code = 200}; }

  api::Reply ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                        const std::vector<std::string>& removals) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(ModifyCall{host, additions, removals});
    cv_.notify_all();
    return reply_;
  }

  void SetReply(api::Reply r) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(r);
  }
  std::vector<ModifyCall> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }
  // Ticks until at least n calls were made; false when that takes too long.
  bool TickUntil(FakeSubscriber& sub, size_t n) {
    return TickUntilCondition(
        sub, [n](const std::vector<ModifyCall>& calls) { return calls.size() >= n; });
  }

  // Ticks until cond holds for the calls made so far.
  bool TickUntilCondition(FakeSubscriber& sub,
                          const std::function<bool(const std::vector<ModifyCall>&)>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!sub.Tick()) return false;
      std::unique_lock<std::mutex> lk(mu_);
      if (cv_.wait_for(lk, std::chrono::milliseconds(2), [&] { return cond(calls_); })) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ModifyCall> calls_;  // guarded by mu_
  api::Reply reply_;               // guarded by mu_
};

// Sends a payload and returns once the feeder has stored it: the feed has
// room for one, so the second send completes only after the feeder has
// finished with the first and come back for the next.
inline bool SendStored(Feed& feed, const api::TagsPayload& p) {
  return feed.Send(p) && feed.Send(p);
}

inline api::TagsPayload Payload(std::vector<api::Tag> additions) {
  return api::TagsPayload{std::move(additions), {}};
}

}  // namespace zv::tags::testing
