/*
 * Collects tags from named sources, cleans them and pushes the combined set for one host through a
 * TagModifier. Each AddSource call starts a feeder thread that stores the latest cleaned payload
 * of its source in tags_. A push thread, started by Start, wakes on each delivered tick, merges
 * every stored set and cleans it again across sources. It calls ModifyTags only when the result
 * differs from the set last tried. Both kinds of thread share sources_ and tags_ under mu_, and
 * Stop closes the feeds and joins every thread.
 */
#include "api/tags/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "log/log.h"

namespace zv::tags {
namespace {

// The bytes a tag keeps unchanged; any other byte starts a character that CleanText turns into one
// underscore.
bool AllowedTagByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// One "_" per character that is not allowed; a multi-byte character is one
// character, and so is each byte that is not valid UTF-8.
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (AllowedTagByte(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Not allowed: the whole character starting at i is consumed at once, so a two-byte character
    // yields a single "_".
    uint32_t rune = 0;
    const size_t n = DecodeRune(s, i, &rune);
    out.push_back('_');
    // A length of zero is taken as one byte, so the loop always moves forward.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Both lists come from cleanupTagNameValue: sorted by key, one tag per key.
bool SameTags(const std::vector<api::Tag>& a, const std::vector<api::Tag>& b) {
  // The four-iterator form also compares lengths, so the empty lastPushed of the first tick never
  // equals a non-empty result; pairwise comparison is enough because both lists are sorted with
  // unique keys.
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const api::Tag& x, const api::Tag& y) { return x.Key == y.Key && x.Value == y.Value; });
}

// Forwards ModifyTags unchanged to the client's Hosts service.
class HostsTagModifier final : public TagModifier {
 public:
  explicit HostsTagModifier(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Reply ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                        const std::vector<std::string>& removals) override {
    return client_->Hosts.ModifyTags(host, additions, removals);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// sources_ maps each registered name to whether its feed is still open (true) or closed with tags
// kept (false); tags_ holds each source's latest cleaned tags. In mirror mode a push waits until
// both maps have the same size.
class tagSyncer final : public Syncer {
 public:
  tagSyncer(uint64_t hostID, std::shared_ptr<runtime::polytick::Subscriber> subs,
            std::shared_ptr<TagModifier> apiClient, std::string mode)
      : hostID_(hostID),
        subs_(std::move(subs)),
        apiClient_(std::move(apiClient)),
        mirror_(mode == kMirror) {}

  ~tagSyncer() override { Stop(); }

  void Start() {
    subs_->SetPeriod(60, 0);
    // Taking the queue marks the subscription as started before the first
    // tick can be missed.
    std::shared_ptr<runtime::polytick::TickQueue> ticks = subs_->C();
    // The lambda holds its own shared_ptr to the queue, so the queue stays alive for as long as
    // the thread reads it.
    push_ = std::jthread([this, ticks] { pushLoop(*ticks); });
  }

  std::shared_ptr<Feed> AddSource(const std::string& name) override {
    auto feed = std::make_shared<Feed>(1);
    std::lock_guard<std::mutex> lk(mu_);
    // After Stop no feeder thread is started; the caller gets the feed already closed.
    if (stopped_) {
      feed->Close();
      return feed;
    }
    if (auto it = sources_.find(name); it != sources_.end()) {
      // it->second is true while the earlier feed is open and false once it closed with tags kept;
      // a name erased by feedLoop may register again.
      log::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    feeds_.push_back(feed);
    feeders_.emplace_back([this, name, feed] { feedLoop(name, *feed); });
    return feed;
  }

  void Stop() override {
    std::vector<std::shared_ptr<Feed>> feeds;
    std::vector<std::jthread> feeders;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = true;
      feeds.swap(feeds_);
      feeders.swap(feeders_);
    }
    // Unsubscribing closes the tick queue, which ends the push task.
    subs_->Unsubscribe();
    // The push thread is joined before the feeds close, so no push runs after Stop returns.
    if (push_.joinable()) push_.join();
    for (auto& f : feeds) f->Close();
    for (auto& t : feeders) t.join();
  }

 private:
  void feedLoop(const std::string& name, Feed& feed) {
    // Each payload replaces the source's earlier tags entirely and drops its removals; cleaning
    // runs before the lock is taken.
    while (std::optional<api::TagsPayload> p = feed.Recv()) {
      std::vector<api::Tag> cleaned = cleanupTagNameValue(p->Additions);
      std::lock_guard<std::mutex> lk(mu_);
      tags_[name] = api::TagsPayload{std::move(cleaned), {}};
    }
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tags_.find(name);
    // A source whose tags all had empty keys also cleans to an empty list and is forgotten here.
    if (it == tags_.end() || it->second.Additions.empty()) {
      // Nothing to keep: the source no longer counts, not even in mirror
      // mode, where it would otherwise hold every push back.
      tags_.erase(name);
      sources_.erase(name);
    } else {
      sources_[name] = false;
    }
  }

  void pushLoop(runtime::polytick::TickQueue& ticks) {
    std::vector<api::Tag> lastPushed;
    while (ticks.Recv().has_value()) {
      std::vector<api::Tag> all;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // With no stored tags the tick is skipped, so an empty set is never pushed.
        if (tags_.empty()) continue;
        // A partial set would remove the tags of the sources still silent.
        if (mirror_ && tags_.size() != sources_.size()) continue;
        for (const auto& [name, payload] : tags_) {
          all.insert(all.end(), payload.Additions.begin(), payload.Additions.end());
        }
      }
      // Cleaning again applies the one-value-per-key rule across sources.
      std::vector<api::Tag> result = cleanupTagNameValue(all);
      // Example: sources storing {k:a} and {k:b} give [k:a, k:b], which cleans to [k:b]; later
      // ticks with the same stores stop here.
      if (SameTags(lastPushed, result)) continue;

      std::vector<std::string> removals;
      // Mirror mode asks the service to remove all existing tags before adding result.
      if (mirror_) removals.emplace_back("*");
      api::Reply reply = apiClient_->ModifyTags(hostID_, result, removals);
      if (!reply.ok()) {
        log::Warnln("can't update tags:", reply.error.error());
      } else if (reply.StatusCode() != 200) {
        log::Warnln("can't update tags: HTTP", reply.StatusCode());
      } else {
        log::Println("updated tags to", FormatTags(result));
      }
      // Even after a failure: retrying an unchanged set every minute would
      // only repeat the failure.
      lastPushed = std::move(result);
    }
    subs_->Unsubscribe();
  }

  std::mutex mu_;
  std::map<std::string, bool> sources_;           // guarded by mu_
  std::map<std::string, api::TagsPayload> tags_;  // guarded by mu_
  std::vector<std::shared_ptr<Feed>> feeds_;      // guarded by mu_
  std::vector<std::jthread> feeders_;             // guarded by mu_
  bool stopped_ = false;                          // guarded by mu_
  const uint64_t hostID_;
  const std::shared_ptr<runtime::polytick::Subscriber> subs_;
  const std::shared_ptr<TagModifier> apiClient_;
  const bool mirror_;
  std::jthread push_;
};

}  // namespace

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> kept;
  for (const api::Tag& t : tags) {
    std::string key = CleanText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanText(t.Value);
    // value is copied into the map, so the moved-from key does not matter and value can still be
    // compared when the key already exists.
    auto [it, inserted] = kept.try_emplace(std::move(key), value);
    if (!inserted && value > it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(kept.size());
  // The map's ordering makes the output sorted by key.
  for (auto& [k, v] : kept) out.push_back(api::Tag{k, std::move(v)});
  return out;
}

std::string FormatTags(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The doubled braces print literally, so a tag shows as "{key value}" and an empty value
    // leaves a blank: "{team_a }".
    fmt::format_to(std::back_inserter(out), "{{{} {}}}", tags[i].Key, tags[i].Value);
  }
  out.push_back(']');
  return out;
}

std::shared_ptr<TagModifier> NewHostsTagModifier(std::shared_ptr<api::Client> client) {
  return std::make_shared<HostsTagModifier>(std::move(client));
}

std::unique_ptr<Syncer> NewSyncer(uint64_t hostID,
                                  std::shared_ptr<runtime::polytick::Subscriber> subscription,
                                  std::shared_ptr<TagModifier> apiClient, std::string mode) {
  auto s = std::make_unique<tagSyncer>(hostID, std::move(subscription), std::move(apiClient),
                                       std::move(mode));
  // Start runs only after construction has finished, so the push thread never sees a partly built
  // object.
  s->Start();
  return s;
}

void AddHostTags(Syncer& syncer, const std::vector<std::string>& hostTags) {
  // Without entries no source is registered, so nothing can hold a mirror push back.
  if (hostTags.empty()) return;
  log::Println("Host tagged as:", FormatList(hostTags));
  std::shared_ptr<Feed> feed = syncer.AddSource(std::string(kHostTagsSource));
  api::TagsPayload payload;
  payload.Additions.reserve(hostTags.size());
  for (const std::string& t : hostTags) payload.Additions.push_back(api::Tag{t, ""});
  (void)feed->Send(std::move(payload));
  // Closing right after the payload leaves the source closed with tags, which keep counting in
  // every later push.
  feed->Close();
}

}  // namespace zv::tags
