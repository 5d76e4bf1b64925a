// Host tags: labels of the monitored host in the Zelvaro service.
//
// Tags are gathered from named sources, each feeding payloads through a
// queue of its own; keys and values are cleaned to the characters the
// service accepts. Once a minute (every sixtieth tick of the ticker
// subscription) the combined set is pushed with ModifyTags, but only when it
// differs from the set last pushed. In "merge" mode the agent's tags are
// added to whatever the host already has; in "mirror" mode they replace the
// host's tags, so nothing is pushed while a registered source has not yet
// reported.
//
// Thread-safety: AddSource and Stop may be called from any thread. One mutex
// guards the sources and their tags; it is shared by the feeder tasks (one
// per source) and the push task, and never held during the API call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "runtime/ticker.h"

namespace zv::tags {

inline constexpr std::string_view kMerge = "merge";
inline constexpr std::string_view kMirror = "mirror";
// The source filled from the option `host-tags`.
inline constexpr std::string_view kHostTagsSource = "HostTags";
// The ticker subscription start-up makes for the syncer.
inline constexpr std::string_view kSubscriberName = "TagSyncer";

// The feed of one source: room for one payload. The source closes it when it
// has nothing more to say; only the additions of a payload are used.
using Feed = Channel<api::TagsPayload>;

// Cleans a list of tags: every character of a key or value outside
// [0-9A-Za-z.,:_#-] becomes one "_" (a multi-byte UTF-8 character, or a
// byte that is not valid UTF-8, counts as one character); tags with an empty
// key are dropped; of several tags with the same cleaned key the one whose
// cleaned value sorts last (byte-wise) is kept. The result is sorted by key.
std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags);

// Tags as the log shows them: "[{env:prod } {team_a x}]".
std::string FormatTags(const std::vector<api::Tag>& tags);

// The part of the API client the syncer uses.
class TagModifier {
 public:
  virtual ~TagModifier() = default;
  // Adds `additions` to the host's tags after removing `removals` ("*": all).
  virtual api::Reply ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                                const std::vector<std::string>& removals) = 0;
};

// ModifyTags of the client's `Hosts` service.
std::shared_ptr<TagModifier> NewHostsTagModifier(std::shared_ptr<api::Client> client);

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers the source `name` and returns its feed. Registering a name
  // that is still registered ends the process with a fatal log line. After
  // Stop the feed comes back closed.
  virtual std::shared_ptr<Feed> AddSource(const std::string& name) = 0;
  // Unsubscribes from the ticker, closes every feed and waits for the
  // syncer's tasks to end. Idempotent; the destructor calls it.
  virtual void Stop() = 0;
};

// Sets the subscription to deliver every sixtieth tick (offset 0), creates
// the syncer and starts its push task, which ends (and unsubscribes) when
// the tick queue closes. `mode` is "merge" or "mirror"; anything else is
// treated as "merge", which never removes tags the agent did not set.
std::unique_ptr<Syncer> NewSyncer(uint64_t hostID,
                                  std::shared_ptr<runtime::polytick::Subscriber> subscription,
                                  std::shared_ptr<TagModifier> apiClient, std::string mode);

// Start-up: when `hostTags` has entries, logs "Host tagged as:" with them,
// adds the source "HostTags", sends one payload with each entry as a key
// with an empty value, and closes the feed.
void AddHostTags(Syncer& syncer, const std::vector<std::string>& hostTags);

}  // namespace zv::tags
