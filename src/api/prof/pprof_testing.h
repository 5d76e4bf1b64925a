// Tests only: an independent reader of the pprof Profile message, so tests
// check what a pprof tool would read rather than how the writer is built.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/gzip.h"

namespace zv::prof::testing {

// Holds the Profile message with every string index already resolved to its text. Locations and
// functions are keyed by their ids.
struct DecodedProfile {
  struct ValueType {
    std::string type, unit;
  };
  struct Sample {
    std::vector<uint64_t> location_ids;
    std::vector<int64_t> values;
  };
  struct Line {
    uint64_t function_id = 0;
    int64_t line = 0;
  };
  struct Location {
    uint64_t address = 0;
    std::vector<Line> lines;
  };
  struct Function {
    std::string name, system_name, filename;
  };

  std::vector<ValueType> sample_types;
  std::vector<Sample> samples;
  std::map<uint64_t, Location> locations;
  std::map<uint64_t, Function> functions;
  std::vector<std::string> strings;
  int64_t time_nanos = 0, duration_nanos = 0, period = 0;
  ValueType period_type;
  std::vector<std::string> comments;

  // The function names of a sample's stack, innermost first, inlined
  // functions included.
  std::vector<std::string> Stack(const Sample& s) const {
    // An id with no location or function yields a placeholder name instead of failing, so a broken
    // reference shows up in the compared stack.
    std::vector<std::string> out;
    for (uint64_t id : s.location_ids) {
      auto loc = locations.find(id);
      if (loc == locations.end()) {
        out.push_back("<missing location>");
        continue;
      }
      for (const Line& l : loc->second.lines) {
        auto fn = functions.find(l.function_id);
        out.push_back(fn == functions.end() ? "<missing function>" : fn->second.name);
      }
    }
    return out;
  }
};

// Walks one serialized message from the front. Each nested message is read by a Reader of its own
// over the bytes of that field.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }
  bool Varint(uint64_t* v) {
    *v = 0;
    // At most ten bytes are read (shifts 0 to 63). A varint still unfinished after them, or cut
    // off by the end of input, fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return false;
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      *v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  }
  // Reads one field: its number, wire type and either a varint or bytes.
  bool Field(int* field, int* wire, uint64_t* v, std::string_view* bytes) {
    uint64_t tag = 0;
    if (!Varint(&tag)) return false;
    *field = static_cast<int>(tag >> 3);
    *wire = static_cast<int>(tag & 7);
    // Wire type 0 fills only *v, and wire type 2 fills only *bytes. The other output keeps
    // whatever it held before.
    if (*wire == 0) return Varint(v);
    if (*wire == 2) {
      uint64_t n = 0;
      // The length is compared against the bytes left rather than added to pos_, so a huge length
      // cannot wrap around and pass.
      if (!Varint(&n) || n > b_.size() - pos_) return false;
      *bytes = b_.substr(pos_, n);
      pos_ += n;
      return true;
    }
    return false;  // the profile format uses no other wire types
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// A repeated integer field, packed or not.
inline bool AppendInts(int wire, uint64_t v, std::string_view bytes, std::vector<uint64_t>* out) {
  // Wire type 0 is a single unpacked element. Otherwise the bytes are a packed run of varints,
  // read until they are used up.
  if (wire == 0) {
    out->push_back(v);
    return true;
  }
  Reader r(bytes);
  while (!r.Done()) {
    uint64_t x = 0;
    if (!r.Varint(&x)) return false;
    out->push_back(x);
  }
  return true;
}

// Works in two passes. Fields are first collected with raw string indices, because the string
// table may come anywhere in the message, even last. The indices are turned into text only once
// the whole message has been read.
inline std::optional<DecodedProfile> DecodeProfile(std::string_view bytes) {
  DecodedProfile p;
  std::vector<std::pair<uint64_t, uint64_t>> sample_types;
  std::pair<uint64_t, uint64_t> period_type{0, 0};
  std::vector<uint64_t> comments;
  std::map<uint64_t, std::array<uint64_t, 3>> fn_strings;
  // Reads a ValueType as its type and unit string indices. A missing field stays 0, which is the
  // empty string.
  auto value_type = [](std::string_view b) -> std::optional<std::pair<uint64_t, uint64_t>> {
    Reader r(b);
    std::pair<uint64_t, uint64_t> vt{0, 0};
    int f, w;
    uint64_t v = 0;
    std::string_view s;
    while (!r.Done()) {
      if (!r.Field(&f, &w, &v, &s)) return std::nullopt;
      if (f == 1) vt.first = v;
      if (f == 2) vt.second = v;
    }
    return vt;
  };
  Reader r(bytes);
  int field, wire;
  uint64_t v = 0;
  std::string_view b;
  while (!r.Done()) {
    if (!r.Field(&field, &wire, &v, &b)) return std::nullopt;
    switch (field) {
      case 1: {
        auto vt = value_type(b);
        if (!vt) return std::nullopt;
        sample_types.push_back(*vt);
        break;
      }
      case 2: {
        DecodedProfile::Sample s;
        std::vector<uint64_t> values;
        Reader sr(b);
        int f, w;
        uint64_t x = 0;
        std::string_view sb;
        while (!sr.Done()) {
          if (!sr.Field(&f, &w, &x, &sb)) return std::nullopt;
          if (f == 1 && !AppendInts(w, x, sb, &s.location_ids)) return std::nullopt;
          if (f == 2 && !AppendInts(w, x, sb, &values)) return std::nullopt;
        }
        // The bits are reinterpreted as int64, so a negative value written as a ten-byte varint
        // comes back as itself.
        for (uint64_t u : values) s.values.push_back(static_cast<int64_t>(u));
        p.samples.push_back(s);
        break;
      }
      case 4: {
        DecodedProfile::Location loc;
        uint64_t id = 0;
        Reader lr(b);
        int f, w;
        uint64_t x = 0;
        std::string_view lb;
        while (!lr.Done()) {
          if (!lr.Field(&f, &w, &x, &lb)) return std::nullopt;
          if (f == 1) id = x;
          if (f == 3) loc.address = x;
          if (f == 4) {
            DecodedProfile::Line line;
            Reader ir(lb);
            int f2, w2;
            uint64_t x2 = 0;
            std::string_view ib;
            while (!ir.Done()) {
              if (!ir.Field(&f2, &w2, &x2, &ib)) return std::nullopt;
              if (f2 == 1) line.function_id = x2;
              if (f2 == 2) line.line = static_cast<int64_t>(x2);
            }
            loc.lines.push_back(line);
          }
        }
        // A location without an id, or one whose id repeats, makes the profile invalid.
        if (id == 0 || p.locations.count(id)) return std::nullopt;
        p.locations[id] = loc;
        break;
      }
      case 5: {
        uint64_t id = 0;
        std::array<uint64_t, 3> s{0, 0, 0};
        Reader fr(b);
        int f, w;
        uint64_t x = 0;
        std::string_view fb;
        while (!fr.Done()) {
          if (!fr.Field(&f, &w, &x, &fb)) return std::nullopt;
          if (f == 1) id = x;
          // Fields 2, 3 and 4 land in slots 0, 1 and 2: name, system name and filename.
          if (f >= 2 && f <= 4) s[f - 2] = x;
        }
        if (id == 0 || fn_strings.count(id)) return std::nullopt;
        fn_strings[id] = s;
        break;
      }
      case 6:
        p.strings.emplace_back(b);
        break;
      case 9:
        p.time_nanos = static_cast<int64_t>(v);
        break;
      case 10:
        p.duration_nanos = static_cast<int64_t>(v);
        break;
      case 11: {
        auto vt = value_type(b);
        if (!vt) return std::nullopt;
        period_type = *vt;
        break;
      }
      case 12:
        p.period = static_cast<int64_t>(v);
        break;
      case 13:
        if (!AppendInts(wire, v, b, &comments)) return std::nullopt;
        break;
      // Any other field number is skipped.
      default:
        break;
    }
  }
  // The string table must exist and start with the empty string, as the writer's Strings sets up.
  if (p.strings.empty() || !p.strings[0].empty()) return std::nullopt;
  // Any index past the end of the table makes the whole decode fail.
  auto str = [&](uint64_t i) -> std::optional<std::string> {
    if (i >= p.strings.size()) return std::nullopt;
    return p.strings[i];
  };
  for (auto [t, u] : sample_types) {
    auto ts = str(t), us = str(u);
    if (!ts || !us) return std::nullopt;
    p.sample_types.push_back({*ts, *us});
  }
  auto pt = str(period_type.first), pu = str(period_type.second);
  if (!pt || !pu) return std::nullopt;
  p.period_type = {*pt, *pu};
  for (uint64_t c : comments) {
    auto cs = str(c);
    if (!cs) return std::nullopt;
    p.comments.push_back(*cs);
  }
  for (auto& [id, s] : fn_strings) {
    auto n = str(s[0]), sn = str(s[1]), fn = str(s[2]);
    if (!n || !sn || !fn) return std::nullopt;
    p.functions[id] = {*n, *sn, *fn};
  }
  return p;
}

// Standard padded base64, as the API client writes byte strings.
inline std::optional<std::string> Base64Decode(const std::string& s) {
  // Padded base64 comes in groups of four characters, and each group decodes to three bytes.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is cut per trailing '='. For
  // example, "YQ==" decodes to 3 bytes and keeps 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A gzip-compressed profile, decompressed and decoded.
inline std::optional<DecodedProfile> DecodeGzipProfile(std::string_view gz) {
  std::string raw;
  // Decompressed output is capped at 64 MiB (64 << 20 bytes). Any Gunzip error gives nullopt.
  if (!net::Gunzip(gz, size_t{64} << 20, &raw).ok()) return std::nullopt;
  return DecodeProfile(raw);
}

}  // namespace zv::prof::testing
