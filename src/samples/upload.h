// The sample uploader: once a second it drains the sample queue, applies the
// text policies the user chose (no text, text only for whitelisted queries,
// text reduced to the statement's comments, the pattern filter), moves texts
// and plans to the security gateway when one is configured, and posts the
// samples to the API.
//
// What leaves the host is exactly what the options allow: a sample whose text
// was removed or reduced to its comments loses its plan too (showplan XML
// holds the statement text and its compiled parameter values), unless the
// plan goes to the security gateway, where plans always go and never to the
// API. One post carries at most a byte budget of samples, so that one
// refused post costs only its part of the second's samples.
//
// Thread-safety: an Uploader belongs to the upload task. The dynamic switch
// and the whitelist it reads are shared and thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "api/features/features.h"
#include "base/channel.h"
#include "runtime/ticker.h"
#include "samples/capture.h"
#include "samples/security_gateway.h"
#include "samples/whitelist.h"

namespace re2 {
class RE2;
}

namespace zv::samples {

inline constexpr std::string_view kUploadTask = "sendQuerySamplesToAPI";

// The most (uncompressed JSON) bytes one post carries; a single larger
// sample goes alone.
inline constexpr size_t kDefaultMaxPostBytes = size_t{8} << 20;

struct TextPolicy {
  bool disable_sampling = false;       // disable-sampling
  bool disable_sampling_text = false;  // disable-sampling-text
  // The dynamic sample-text switch (turned by the supervisor); null: off.
  const std::atomic<bool>* dyn_sample_text = nullptr;
  // Queries whose text is kept although texts are disabled; null: none.
  const SampleTextWhitelist* whitelist = nullptr;
  // The pattern filter; null: every text may be sampled.
  std::function<bool(std::string_view)> can_sample;
  // query-comment-pattern: set, "*", or the expression.
  bool restricted_to_comments = false;
  bool any_comment = false;
  std::shared_ptr<const re2::RE2> comment_pattern;
};

struct UploadOptions {
  TextPolicy policy;
  size_t max_post_bytes = kDefaultMaxPostBytes;
};

// Posts one list of samples (the API's Queries.AddSamples).
using PostSamples = std::function<api::Reply(const std::vector<api::QuerySample>&)>;
// Posts through `client`, which must outlive the function.
PostSamples PostTo(api::Client& client);

class Uploader {
 public:
  // `gateway` may be null (no security gateway); it must outlive the
  // uploader.
  Uploader(PostSamples post, sg::Gateway* gateway, UploadOptions options);

  struct Taken {
    std::optional<api::QuerySample> sample;
    bool open = true;   // the queue is still open
    bool more = false;  // keep draining
  };
  // Takes one sample without waiting and applies the text policies.
  Taken tryGetSample(QuerySampleQueue& queue) const;

  // Applies the text policies to `s`; false: the sample is discarded.
  bool ApplyTextPolicies(api::QuerySample& s) const;

  // Moves texts, plans and plan errors of `batch` to the gateway (when
  // there is one) and puts "ZVSG:<id>" in place of each text.
  void preProcessSecGwSamples(std::vector<api::QuerySample>& batch);

  // Posts `batch`, split by the byte budget; returns the samples posted.
  size_t Post(std::vector<api::QuerySample>& batch, checkin::State& state);

  // The upload loop: one drain and post per tick until the ticks end or
  // the queue is closed; what is still queued when the ticks end is sent
  // before returning.
  void SendQuerySamplesToAPI(QuerySampleQueue& queue, Channel<TimePoint>& ticks,
                             checkin::State& state);

 private:
  // Sends the summary line when anything was sent since the last one.
  void Report();

  PostSamples post_;
  sg::Gateway* gateway_;
  UploadOptions options_;
  uint64_t sent_ = 0;
  uint64_t bundles_ = 0;
};

// The parts of `batch` (as [begin, end) index ranges) that one post each
// carries: consecutive samples up to `max_bytes` of estimated JSON.
std::vector<std::pair<size_t, size_t>> SplitByBytes(const std::vector<api::QuerySample>& batch,
                                                    size_t max_bytes);
// The estimated JSON size of one sample.
size_t EstimatedBytes(const api::QuerySample& s);

// The upload task as the agent starts it: the check-in "sendQuerySamplesToAPI"
// (mirrored into `feature` when not null), the ticker subscription of the same
// name, the loop, and on the way out the unsubscription, `exited` fired (when
// not null) and the check-in ended.
void sendQuerySamplesToAPITask(checkin::Registry& registry, runtime::polytick::Ticker& ticker,
                               features::Feature* feature, QuerySampleQueue& queue,
                               Uploader& uploader, std::shared_ptr<Signal> exited);

}  // namespace zv::samples
