/*
 * Runs the uploader's per-tick pipeline: tryGetSample takes one queued sample and passes it
 * through ApplyTextPolicies, which may discard it or cut its text. preProcessSecGwSamples then
 * moves texts, plans and plan errors to the gateway and writes "ZVSG:<id>" texts back. Post splits
 * the batch by estimated JSON size, hands each part to the post function and counts what went out
 * for Report. SendQuerySamplesToAPI repeats these steps on each tick, and
 * sendQuerySamplesToAPITask wraps that loop in its check-in and ticker subscription.
 */
#include "samples/upload.h"

#include <re2/re2.h>

#include <span>
#include <string>
#include <utility>

#include "digest/digest.h"
#include "log/log.h"

namespace zv::samples {

namespace {

// Ticks between two summary lines.
constexpr int kReportEvery = 60;

// A null switch reads as off; only the flag itself is read, so relaxed ordering is enough.
bool DynamicTextOn(const TextPolicy& p) {
  return p.dyn_sample_text != nullptr && p.dyn_sample_text->load(std::memory_order_relaxed);
}

// The statement's comments ("/* ... */"), collected by the digest.
std::string CommentsOf(const std::string& text) {
  // Digest takes a writable span, so it runs on a copy and leaves the sample's text as it was.
  std::string buf = text;
  digest::DigestResult r =
      digest::Digest(std::span<char>(buf.data(), buf.size()), digest::kCollectComments);
  return std::move(r.comments);
}

}  // namespace

PostSamples PostTo(api::Client& client) {
  return [&client](const std::vector<api::QuerySample>& samples) {
    return client.Queries.AddSamples(samples);
  };
}

Uploader::Uploader(PostSamples post, sg::Gateway* gateway, UploadOptions options)
    : post_(std::move(post)), gateway_(gateway), options_(std::move(options)) {}

bool Uploader::ApplyTextPolicies(api::QuerySample& s) const {
  const TextPolicy& p = options_.policy;
  const bool dyn = DynamicTextOn(p);
  const std::string_view text = s.Text ? std::string_view(*s.Text) : std::string_view();
  // Both discard checks return before the sample changes; the dynamic switch, when on, overrides
  // both disable flags.
  if (p.disable_sampling && !dyn) return false;
  if (p.can_sample && !p.can_sample(text)) return false;

  bool changed = false;
  bool restricted = false;
  // Keeps any reason the sample already carries.
  auto remove = [&](std::string_view reason) {
    s.Text.reset();
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = std::string(reason);
    changed = true;
  };
  // Unlike remove, this overwrites any earlier reason; a whitelisted query id keeps its text.
  if (p.disable_sampling_text && !dyn && (p.whitelist == nullptr || !p.whitelist->Get(s.Query))) {
    s.Text.reset();
    s.TextEmptyReason = "text-disabled";
    changed = true;
  } else if (text.empty() || text == "/**/") {
    remove("text-empty");
  } else if (p.restricted_to_comments) {
    restricted = true;
    std::string comments = CommentsOf(*s.Text);
    if (comments.empty()) {
      remove("comments-empty");
    } else if (p.any_comment || p.comment_pattern == nullptr) {
      s.Text = std::move(comments);
      changed = true;
    } else {
      re2::StringPiece match;
      if (!p.comment_pattern->Match(comments, 0, comments.size(), RE2::UNANCHORED, &match, 1) ||
          match.empty()) {
        remove("comments-mismatch");
      } else {
        std::string out(match.data(), match.size());
        if (!out.starts_with("/*")) out.insert(0, "/* ");
        if (!out.ends_with("*/")) out += " */";
        s.Text = std::move(out);
        changed = true;
      }
    }
  }
  // A replaced or removed text is no longer a cut statement, so the truncation flag is cleared.
  if (changed) s.Truncated = false;
  // The plan holds the statement text and its compiled parameter values: it
  // leaves with the text or goes to the gateway, never on its own.
  if ((changed || restricted) && gateway_ == nullptr) s.Plan.bytes.clear();
  return true;
}

// A true return without a sample is read as a closed queue, a false one as nothing waiting; a
// discarded sample still sets more so the drain goes on.
Uploader::Taken Uploader::tryGetSample(QuerySampleQueue& queue) const {
  Taken t;
  std::optional<api::QuerySample> got;
  if (queue.TryRecvOrClosed(got) && !got) {
    t.open = false;
    return t;
  }
  if (!got) return t;
  t.more = true;
  if (ApplyTextPolicies(*got)) t.sample = std::move(got);
  return t;
}

void Uploader::preProcessSecGwSamples(std::vector<api::QuerySample>& batch) {
  if (gateway_ == nullptr) return;
  std::vector<sg::Sample> list;
  // positions[k] is the batch index of list[k].
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); ++i) {
    api::QuerySample& s = batch[i];
    sg::Sample g;
    bool moved = false;
    if (s.Text && !s.Text->empty()) {
      g.Text = std::move(*s.Text);
      s.Text.reset();
      moved = true;
    }
    // Plans go to the gateway whether or not a text went with them: the
    // API never sees one.
    if (!s.Plan.empty()) {
      g.Plan.text = std::move(s.Plan.bytes);
      s.Plan.bytes.clear();
      moved = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError->Message.clear();
      moved = true;
    }
    if (!moved) continue;
    list.push_back(std::move(g));
    positions.push_back(i);
  }
  if (list.empty()) return;
  auto res = gateway_->SaveSamples(list);
  const size_t returned = res ? res->SampleIds.size() : 0;
  // Nothing is written back: the texts and plans already taken stay gone, so these samples reach
  // the API without them; e.g. two sent and one id returned logs "[2/1]: <nil>".
  if (!res || returned != list.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", list.size(), returned,
               res ? std::string("<nil>") : res.error().message());
    return;
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    // Only a sample that gave a text gets one back.
    if (list[i].Text.empty()) continue;
    batch[positions[i]].Text = "ZVSG:" + res->SampleIds[i];
  }
}

// Counts the text at 4/3 of its length, rounded up to groups of three bytes, e.g. 30000 text bytes
// count 40000; with a 16-byte plan that sample totals 40336.
size_t EstimatedBytes(const api::QuerySample& s) {
  size_t n = 320 + s.Database.size() + s.User.size() + s.Origin.size() + s.ApplicationName.size() +
             s.SampleError.size() + s.TextEmptyReason.size() + s.Plan.bytes.size();
  if (s.Text) n += (s.Text->size() + 2) / 3 * 4;
  return n;
}

std::vector<std::pair<size_t, size_t>> SplitByBytes(const std::vector<api::QuerySample>& batch,
                                                    size_t max_bytes) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t begin = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t b = EstimatedBytes(batch[i]);
    // The i > begin check keeps every part non-empty, so a sample over the budget goes alone; e.g.
    // with 100000, two 40336-byte samples fit and a third starts a new part.
    if (i > begin && bytes + b > max_bytes) {
      parts.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += b;
  }
  if (begin < batch.size()) parts.emplace_back(begin, batch.size());
  return parts;
}

size_t Uploader::Post(std::vector<api::QuerySample>& batch, checkin::State& state) {
  size_t posted = 0;
  for (auto [begin, end] : SplitByBytes(batch, options_.max_post_bytes)) {
    std::vector<api::QuerySample> part;
    if (begin == 0 && end == batch.size()) {
      part = std::move(batch);
    } else {
      part.assign(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(begin)),
                  std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(end)));
    }
    api::Reply r = post_(part);
    // A refused part marks the check-in and is skipped; later parts are still posted, and only
    // accepted ones are counted.
    if (!r.ok()) {
      state.Error("");
      log::Warnf("error sending {} samples to API: {}", part.size(), r.error.message());
      continue;
    }
    state.Ok();
    sent_ += part.size();
    bundles_ += 1;
    posted += part.size();
  }
  // Drops the moved-from samples.
  batch.clear();
  return posted;
}

void Uploader::Report() {
  if (sent_ == 0) return;
  log::Printf("sent {} query samples ({} bundles) to API", sent_, bundles_);
  sent_ = 0;
  bundles_ = 0;
}

void Uploader::SendQuerySamplesToAPI(QuerySampleQueue& queue, Channel<TimePoint>& ticks,
                                     checkin::State& state) {
  int n = 0;
  bool open = true;
  // A closed queue clears open, which ends the outer loop once this batch is posted.
  auto drainAndPost = [&] {
    std::vector<api::QuerySample> batch;
    for (;;) {
      Taken t = tryGetSample(queue);
      if (t.sample) batch.push_back(std::move(*t.sample));
      if (!t.open) {
        open = false;
        log::Printf("Samples channel closed, exiting SendQuerySamplesToAPI");
      }
      if (!t.more) break;
    }
    if (batch.empty()) return;
    preProcessSecGwSamples(batch);
    Post(batch, state);
  };
  while (open) {
    if (!ticks.Recv()) {
      // The agent is stopping: what was captured still goes out.
      drainAndPost();
      break;
    }
    drainAndPost();
    if (++n % kReportEvery == 0) Report();
  }
  Report();
}

void sendQuerySamplesToAPITask(checkin::Registry& registry, runtime::polytick::Ticker& ticker,
                               features::Feature* feature, QuerySampleQueue& queue,
                               Uploader& uploader, std::shared_ptr<Signal> exited) {
  std::shared_ptr<checkin::State> state =
      registry.StartWithTimeout(std::string(kUploadTask), Duration(0));
  // Locals are destroyed in reverse order: leave unsubscribes and fires exited before exit ends
  // the check-in, and sub outlives the reference leave holds to it.
  checkin::ExitOnReturn exit(state);
  if (feature != nullptr) feature->MirrorCheckin(*state);
  std::shared_ptr<runtime::polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  struct Leave {
    runtime::polytick::Subscriber& s;
    std::shared_ptr<Signal> exited;
    ~Leave() {
      s.Unsubscribe();
      if (exited) exited->Fire();
    }
  } leave{*sub, std::move(exited)};
  std::shared_ptr<runtime::polytick::TickQueue> ticks = sub->C();
  uploader.SendQuerySamplesToAPI(queue, *ticks, *state);
}

}  // namespace zv::samples
