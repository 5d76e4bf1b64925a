// A Client for tests: records every write (and, optionally, the order of
// writes against other events), and can be told to fail or cut writes short.
//
// Thread-safe: the sender under test writes from its own task while the test
// reads what arrived.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "aggregator/client.h"

namespace zv::aggregator::testing {

class FakeClient : public Client {
 public:
  explicit FakeClient(bool packet) : packet_(packet) {}

  std::string Addr() const override { return "fake"; }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++closes_;
    return Status::Ok();
  }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++resets_;
  }
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (events_ != nullptr) {
      std::lock_guard<std::mutex> el(*events_mu_);
      events_->push_back("write " + std::to_string(writes_.size()));
    }
    writes_.emplace_back(bytes);
    if (fail_next_ > 0) {
      --fail_next_;
      return {0, MakeError("write: broken pipe")};
    }
    if (short_next_ > 0 && !bytes.empty()) {
      --short_next_;
      return {bytes.size() - 1, Status::Ok()};
    }
    return {bytes.size(), Status::Ok()};
  }

  // The next n writes fail / write one byte less than asked.
  void FailNext(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_next_ = n;
  }
  void ShortNext(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    short_next_ = n;
  }
  // Also note each write as "write <index>" in `events`, under `events_mu`.
  void RecordInto(std::vector<std::string>* events, std::mutex* events_mu) {
    std::lock_guard<std::mutex> lk(mu_);
    events_ = events;
    events_mu_ = events_mu;
  }

  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  int Resets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return resets_;
  }

 private:
  const bool packet_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;             // guarded by mu_
  int fail_next_ = 0;                           // guarded by mu_
  int short_next_ = 0;                          // guarded by mu_
  int resets_ = 0;                              // guarded by mu_
  int closes_ = 0;                              // guarded by mu_
  std::vector<std::string>* events_ = nullptr;  // guarded by mu_ (the pointer)
  std::mutex* events_mu_ = nullptr;             // guarded by mu_
};

}  // namespace zv::aggregator::testing
