/*
 * Encodes CPU stack samples as a pprof Profile message, writing protocol-buffer fields by hand.
 * ProtoWriter appends tags, varints and length-delimited bytes to a string, and nested messages
 * are built in writers of their own and then embedded whole. Strings interns each text once and
 * hands out the indices that the other fields use. EncodeCpuProfile writes the samples first, then
 * one location per distinct address and one function per distinct name and file, then the scalar
 * fields and the string table.
 */
#include "api/prof/pprof.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "net/gzip.h"

namespace zv::prof {
namespace {

// Field numbers of the Profile message and its parts.
enum ProfileField : int {
  kSampleType = 1,
  kSample = 2,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kDurationNanos = 10,
  kPeriodType = 11,
  kPeriod = 12,
  kComment = 13,
};
enum ValueTypeField : int { kVtType = 1, kVtUnit = 2 };
enum SampleField : int { kSampleLocationId = 1, kSampleValue = 2 };
enum LocationField : int { kLocId = 1, kLocAddress = 3, kLocLine = 4 };
enum LineField : int { kLineFunctionId = 1, kLineLine = 2 };
enum FunctionField : int { kFnId = 1, kFnName = 2, kFnSystemName = 3, kFnFilename = 4 };

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

// Appends protocol-buffer fields to a string.
class ProtoWriter {
 public:
  // Seven bits go in each byte, low bits first, with the high bit set on every byte but the last:
  // 300 becomes 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The field number sits above the three wire-type bits: field 2 as length-delimited gives (2 <<
  // 3) | 2 = 0x12.
  void Tag(int field, int wire) { Varint((static_cast<uint64_t>(field) << 3) | wire); }
  // int64 and uint64 fields are both plain varints; negative int64 values
  // take ten bytes, as the format says.
  void UintField(int field, uint64_t v) {
    Tag(field, kVarint);
    Varint(v);
  }
  void IntField(int field, int64_t v) { UintField(field, static_cast<uint64_t>(v)); }
  // Zero is the default of every numeric field and is left out.
  void UintFieldNonZero(int field, uint64_t v) {
    if (v != 0) UintField(field, v);
  }
  void IntFieldNonZero(int field, int64_t v) {
    if (v != 0) IntField(field, v);
  }
  void Bytes(int field, std::string_view b) {
    Tag(field, kLengthDelimited);
    Varint(b.size());
    out_.append(b);
  }
  void Message(int field, const ProtoWriter& m) { Bytes(field, m.out_); }
  template <typename T>
  void Packed(int field, const std::vector<T>& vs) {
    // All values go out as one length-delimited run of varints. An empty vector writes nothing,
    // which reads back as an absent repeated field.
    if (vs.empty()) return;
    ProtoWriter p;
    for (T v : vs) p.Varint(static_cast<uint64_t>(v));
    Bytes(field, p.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// The string table: index 0 is always the empty string.
class Strings {
 public:
  // The empty string is registered first so that it gets index 0. IntFieldNonZero then leaves out
  // any field that names it.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    // The next free index is the current table size. A string seen before keeps its first index,
    // and the table does not grow.
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(table_.size()));
    if (added) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& table() const { return table_; }

 private:
  std::unordered_map<std::string, int64_t> index_;
  std::vector<std::string> table_;
};

ProtoWriter ValueType(Strings& strings, const std::string& type, const std::string& unit) {
  ProtoWriter w;
  // In a fresh table, "samples" and "count" take indices 1 and 2. A repeated type reuses its
  // index.
  w.IntFieldNonZero(kVtType, strings.Index(type));
  w.IntFieldNonZero(kVtUnit, strings.Index(unit));
  return w;
}

}  // namespace

std::string EncodeCpuProfile(const CpuProfileData& data, const Symbolizer& symbolize) {
  Strings strings;
  ProtoWriter profile;
  profile.Message(kSampleType, ValueType(strings, "samples", "count"));
  profile.Message(kSampleType, ValueType(strings, "cpu", "nanoseconds"));

  const int64_t period = data.period.count();
  std::unordered_map<uintptr_t, uint64_t> location_ids;
  std::vector<uintptr_t> addresses;  // by location id - 1
  for (const StackCount& s : data.stacks) {
    std::vector<uint64_t> ids;
    ids.reserve(s.addresses.size());
    for (uintptr_t a : s.addresses) {
      // Location ids start at 1 and follow first appearance. For example, stacks {0x10, 0x20} and
      // then {0x20, 0x30} get ids 1, 2 and then 2, 3.
      auto [it, added] = location_ids.try_emplace(a, addresses.size() + 1);
      if (added) addresses.push_back(a);
      ids.push_back(it->second);
    }
    ProtoWriter sample;
    sample.Packed(kSampleLocationId, ids);
    // The values match the two sample types: 5 samples at a 10 ms period give 5 and 50,000,000 ns.
    sample.Packed(kSampleValue, std::vector<int64_t>{s.count, s.count * period});
    profile.Message(kSample, sample);
  }

  // Functions are shared by every location that names them.
  std::map<std::pair<std::string, std::string>, uint64_t> function_ids;
  ProtoWriter functions;
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::vector<StackFrame> frames = symbolize(addresses[i]);
    if (frames.empty()) frames.push_back(StackFrame{"?", "", 0});
    ProtoWriter location;
    location.UintField(kLocId, i + 1);
    location.UintFieldNonZero(kLocAddress, addresses[i]);
    for (const StackFrame& f : frames) {
      auto [it, added] =
          function_ids.try_emplace(std::make_pair(f.function, f.file), function_ids.size() + 1);
      if (added) {
        ProtoWriter fn;
        fn.UintField(kFnId, it->second);
        int64_t name = strings.Index(f.function);
        fn.IntFieldNonZero(kFnName, name);
        fn.IntFieldNonZero(kFnSystemName, name);
        fn.IntFieldNonZero(kFnFilename, strings.Index(f.file));
        functions.Message(kFunction, fn);
      }
      ProtoWriter line;
      line.UintField(kLineFunctionId, it->second);
      line.IntFieldNonZero(kLineLine, f.line);
      location.Message(kLocLine, line);
    }
    profile.Message(kLocation, location);
  }
  // Functions after the locations: field order does not matter to readers.
  std::string out = profile.str();
  // Serialized fields placed one after another form a single valid message, so the three writers
  // are simply concatenated.
  out += functions.str();

  ProtoWriter tail;
  std::vector<int64_t> comments;
  // The comment is interned here, before the table is written. For example, 7 drops give "7
  // samples dropped: sample buffer full".
  if (data.dropped > 0) {
    comments.push_back(
        strings.Index(fmt::format("{} samples dropped: sample buffer full", data.dropped)));
  }
  tail.IntFieldNonZero(kTimeNanos, data.start.time_since_epoch().count());
  tail.IntFieldNonZero(kDurationNanos, data.duration.count());
  tail.Message(kPeriodType, ValueType(strings, "cpu", "nanoseconds"));
  tail.IntFieldNonZero(kPeriod, period);
  for (int64_t c : comments) tail.IntField(kComment, c);
  // The string table last: every index above is final now.
  for (const std::string& s : strings.table()) tail.Bytes(kStringTable, s);
  out += tail.str();
  return out;
}

Result<std::string> GzipCpuProfile(const CpuProfileData& data) {
  return net::Gzip(EncodeCpuProfile(data, SymbolizePC), -1);
}

}  // namespace zv::prof
