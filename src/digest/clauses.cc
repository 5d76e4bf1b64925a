/*
 * Tracks one statement's clauses while the normaliser writes its digest, then rewrites that output
 * in place. OnWord, OnQuotedIdentifier, OnSubquery and OnOpenParen record where a SELECT column
 * list, an UPDATE SET list, an INSERT body, a FROM/JOIN table list and a CASE body start and end.
 * ReplaceTables and then Finalise replace the recorded ranges by shorter markers. Init fixes which
 * modes are on, and Reset, run by Init and at the end of Finalise, sets positions back to unset. A
 * start of 0 acts as a give-up value that stops further tracking of that clause.
 */
#include "digest/clauses.h"

#include <re2/re2.h>

#include <algorithm>

namespace zv::digest::internal {
namespace {

// Bits of the flags passed to Init; an OnTruncate bit counts only when the text was cut.
constexpr uint32_t kSelectColumns = 0x20;
constexpr uint32_t kSelectColumnsOnTruncate = 0x40;
constexpr uint32_t kUpdateColumns = 0x80;
constexpr uint32_t kUpdateColumnsOnTruncate = 0x100;
constexpr uint32_t kInsertColumns = 0x200;
constexpr uint32_t kTablesAlways = 0x40000;
constexpr uint32_t kTablesOnTruncate = 0x80000;
constexpr uint32_t kCaseAlways = 0x400000;

constexpr std::string_view kColumnsMarker = " <columns> ";
constexpr std::string_view kColumnsTail = " <columns>";
constexpr std::string_view kInsertMarker = "...)";
constexpr std::string_view kSubqueryName = "...";

// Replaces b[from, to) by `marker` (never longer) and moves the rest up.
void ReplaceRange(Cursor& c, int64_t from, int64_t to, std::string_view marker) {
  // The end may lie past what is now written, so it is clamped to keep tail non-negative.
  to = std::min(to, c.w);
  const int64_t tail = c.w - to;
  const int64_t m = static_cast<int64_t>(marker.size());
  // memmove is used because source and destination overlap. Example: with w = 24, range [6, 18)
  // and an 11-byte marker, the 6 tail bytes move from 18 to 17 and w becomes 23.
  if (tail > 0) std::memmove(c.b + from + m, c.b + to, static_cast<size_t>(tail));
  std::memcpy(c.b + from, marker.data(), marker.size());
  c.w = from + m + tail;
}

}  // namespace

std::string buildTablesText(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // tablesByName: byte order, duplicates kept
  std::string out = " <tables: ";
  bool subquery = false;
  for (const std::string& n : names) {
    // All subquery entries collapse into one "..." written last, wherever the sort placed them.
    if (n == kSubqueryName) {
      subquery = true;
      continue;
    }
    out += n;
    out += ", ";
  }
  if (subquery) {
    out += "...> ";
  } else if (names.empty()) {
    // With no names, the ':' at index 8 of " <tables: " becomes '>' and the following space stays,
    // giving " <tables> ".
    out[8] = '>';  // " <tables> "
  } else {
    // Turns the trailing ", " into "> ".
    out[out.size() - 2] = '>';
  }
  return out;
}

void Clauses::Init(uint32_t flags, bool truncated, const ClauseExpressions& expressions) {
  re_ = expressions;
  // A flag forces each column mode. The matching _expr_ variant applies only when the mode is off
  // and an expression was given, and it is matched against the text later.
  select_mode_ = (flags & kSelectColumns) || ((flags & kSelectColumnsOnTruncate) && truncated);
  select_expr_ = !select_mode_ && re_.select != nullptr;
  update_mode_ = (flags & kUpdateColumns) || ((flags & kUpdateColumnsOnTruncate) && truncated);
  update_expr_ = !update_mode_ && re_.update != nullptr;
  insert_mode_ = (flags & kInsertColumns) != 0;
  insert_expr_ = !insert_mode_ && re_.insert != nullptr;
  table_mode_ = (flags & kTablesAlways) || ((flags & kTablesOnTruncate) && truncated);
  const bool others = select_mode_ || select_expr_ || update_mode_ || update_expr_ ||
                      insert_mode_ || insert_expr_ || table_mode_;
  // CASE mode runs only when nothing else is on, so any column or table mode disables it.
  case_mode_ = (flags & kCaseAlways) && !others;
  active_ = others || case_mode_;
  Reset();
}

void Clauses::Reset() {
  select_start_ = select_end_ = -1;
  select_depth_ = 0;
  explain_seen_ = false;
  update_start_ = update_end_ = update_depth_ = -1;
  insert_start_ = -1;
  current_ = Current::kNone;
  select_seen_ = in_table_list_ = false;
  tables_start_ = tables_end_ = -1;
  tables_.clear();
  case_count_ = 0;
  case_start_ = case_depth_ = -1;
}

// Matches against the digest written so far, b[0, w).
bool Clauses::MatchesDigest(const re2::RE2* re, const Cursor& c) const {
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(c.b, static_cast<size_t>(c.w)), *re);
}

bool Clauses::MatchesWorkingText(const re2::RE2* re, const Cursor& c) const {
  if (re == nullptr) return false;
  // The digest so far followed by the text not yet read.
  std::string text(c.b, static_cast<size_t>(c.w));
  // Joins the output with the unread input so the expression can also see text after the current
  // word.
  if (c.r < c.end) text.append(c.b + c.r, static_cast<size_t>(c.end - c.r));
  return RE2::PartialMatch(text, *re);
}

void Clauses::OnWord(Cursor& c, int64_t a, int64_t depth) {
  if (!active_) return;
  // The word is the bytes just written, in digest form, which is why keywords are compared in
  // lower case.
  const std::string_view word(c.b + a, static_cast<size_t>(c.w - a));

  // Waits for SELECT; each FROM or JOIN then opens a list whose first word is recorded. One of the
  // closing keywords ends the range at its own start, and tables_end_ >= 0 stops all further
  // tracking.
  if (table_mode_ && tables_end_ < 0 && !word.empty()) {
    if (!select_seen_) {
      if (word == "select") select_seen_ = true;
    } else if (!in_table_list_ && (word == "from" || word == "join")) {
      // Only the first FROM sets the start, so a later JOIN widens one range that covers the whole
      // list.
      if (tables_start_ < 0) tables_start_ = c.w;
      in_table_list_ = true;
    } else if (in_table_list_) {
      // Only the first word after FROM/JOIN: "dbo" of "dbo.orders".
      tables_.emplace_back(word);
      in_table_list_ = false;
    } else if (tables_start_ >= 0 && (word == "where" || word == "limit" || word == "group" ||
                                      word == "order" || word == "having")) {
      tables_end_ = a;
    }
  }

  // select_start_ == 0 means the list was judged too short, so this SELECT is no longer watched.
  if ((select_mode_ || select_expr_) && select_start_ != 0 && select_end_ < 0) {
    if (select_start_ < 0) {
      if (word == "select") {
        select_start_ = c.w;
        current_ = Current::kSelect;
        select_depth_ = depth;
        SwitchOffInsert();
        SwitchOffUpdate();
      } else if (word == "explain") {
        SwitchOffInsert();
        SwitchOffUpdate();
        explain_seen_ = true;
      } else if (!explain_seen_) {
        SwitchOffSelect();
      }
    } else if (word == "from" && depth == select_depth_) {
      // Too short a list gains nothing: leave this statement alone.
      if (a - select_start_ < 12) {
        select_start_ = 0;
      } else {
        select_end_ = a;
      }
    }
  }

  if ((update_mode_ || update_expr_) && update_start_ != 0 && update_end_ < 0) {
    if (update_start_ < 0) {
      if (word == "update") {
        update_start_ = c.w;
        current_ = Current::kUpdate;
        SwitchOffSelect();
        SwitchOffInsert();
      } else {
        SwitchOffUpdate();
      }
    } else if (word == "set" && update_depth_ < 0 && depth == 0) {
      update_start_ = c.w;
      update_depth_ = 0;
    } else if (word == "where" && update_depth_ >= 0 && depth == update_depth_) {
      // For example, "update t set a=? where" spans 5 bytes and is left alone.
      if (a - update_start_ < 12) {
        update_start_ = 0;
      } else {
        update_end_ = a;
      }
    }
  }

  if (insert_mode_ || insert_expr_) {
    if (insert_start_ < 0) {
      if (word == "insert" || word == "replace") {
        insert_start_ = c.w;
        SwitchOffSelect();
        SwitchOffUpdate();
      } else {
        SwitchOffInsert();
      }
    } else if (word == "set") {
      // INSERT ... SET a=1, b=2: the assignments become one marker.
      if (insert_mode_ || MatchesWorkingText(re_.insert, c)) {
        // The tail is written only when it fits below c.hard. Either way, moving r to end stops
        // the scan of the rest of the statement.
        if (c.hard >= c.w + static_cast<int64_t>(kColumnsTail.size())) {
          c.w = c.WriteAt(c.w, kColumnsTail);
        }
        c.r = c.end;
      } else {
        SwitchOffInsert();
      }
    }
  }

  if (case_mode_) {
    if (word == "case") {
      ++case_count_;
      // Only the outermost CASE records a start; nested ones just raise the count.
      if (case_start_ < 0) {
        case_start_ = c.w;
        case_depth_ = depth;
      }
    } else if (word == "end" && case_count_ > 0) {
      --case_count_;
      // The matching END overwrites everything after the outer CASE word with "~end", turning
      // "case when a=? ... end" into "case~end".
      if (case_count_ == 0 && depth == case_depth_) {
        c.w = c.WriteAt(case_start_, "~end");
        case_start_ = case_depth_ = -1;
      }
    }
  }
}

void Clauses::OnQuotedIdentifier(const Cursor& c, int64_t a) {
  // Records a bracketed name such as "[dbo]", delimiters included, as the first name after FROM or
  // JOIN.
  if (!table_mode_ || tables_end_ >= 0 || !in_table_list_ || c.w <= a) return;
  tables_.emplace_back(c.b + a, static_cast<size_t>(c.w - a));
  in_table_list_ = false;
}

void Clauses::OnSubquery() {
  if (!table_mode_ || tables_end_ >= 0 || !in_table_list_) return;
  tables_.emplace_back(kSubqueryName);
  in_table_list_ = false;
}

bool Clauses::OnOpenParen(Cursor& c) {
  // Runs for every '('; nothing happens before an INSERT or REPLACE word.
  if (insert_start_ < 0) return false;
  if (!insert_mode_ && !(insert_expr_ && MatchesWorkingText(re_.insert, c))) return false;
  // The marker needs four bytes up to the input end. For "INSERT INTO t VALUES (1)", w is 22 after
  // the '(' and the input ends at 24, so no marker is written. The call still ends, leaving
  // "insert into t values (".
  if (c.end >= c.w + static_cast<int64_t>(kInsertMarker.size())) {
    c.w = c.WriteAt(c.w, kInsertMarker);
  }
  return true;
}

void Clauses::Finalise(Cursor& c, int64_t e, bool ended_on_nested_paren) {
  if (!active_) return;
  // A closed SELECT range takes precedence over UPDATE; a start of 0 never qualifies because it
  // must be positive.
  if (select_start_ > 0 && select_start_ < select_end_) {
    if (select_mode_ || (select_expr_ && MatchesDigest(re_.select, c))) {
      ReplaceRange(c, select_start_, select_end_, kColumnsMarker);
    }
  } else if (update_start_ > 0 && update_start_ < update_end_) {
    if (update_mode_ || (update_expr_ && MatchesDigest(re_.update, c))) {
      ReplaceRange(c, update_start_, update_end_, kColumnsMarker);
    }
  } else if (current_ != Current::kNone) {
    const int64_t start = current_ == Current::kSelect ? select_start_ : update_start_;
    // Skipped when the statement ended on a nested paren.
    if (start > 0 && !ended_on_nested_paren) {
      const bool collapse =
          (insert_start_ >= 1 &&
           (insert_mode_ || (insert_expr_ && MatchesDigest(re_.insert, c)))) ||
          (select_start_ >= 1 &&
           (select_mode_ || (select_expr_ && MatchesDigest(re_.select, c)))) ||
          (update_start_ >= 1 && (update_mode_ || (update_expr_ && MatchesDigest(re_.update, c))));
      // e is an input position and start an output one; with under ten bytes between them the list
      // is just dropped. "SELECT x, y" gives 11 - 6 = 5 and becomes "select", while "SELECT x, y,
      // zzzzzzzzzz" becomes "select <columns>".
      if (collapse) {
        // A clause that never closed: the rest of the statement is its list.
        c.w = e - start < static_cast<int64_t>(kColumnsTail.size())
                  ? start
                  : c.WriteAt(start, kColumnsTail);
      }
    }
  }
  // For "SELECT case" both the start and e are 11, so e - 1 < start and nothing is marked; at
  // least one input byte must follow the CASE word. Writing '~' also needs the start below c.hard.
  if (case_start_ > 0 && e - 1 >= case_start_ && case_start_ < c.hard) {
    // A CASE that never reached its END.
    c.b[case_start_] = '~';
    c.w = case_start_ + 1;
  }
  // Sets positions back to unset so a following statement in the same call starts fresh.
  Reset();
}

void Clauses::ReplaceTables(Cursor& c) {
  // A start below 1 means no FROM or JOIN came after SELECT.
  if (!table_mode_ || tables_start_ < 1) return;
  const std::string marker = buildTablesText(tables_);
  const int64_t m = static_cast<int64_t>(marker.size());
  if (tables_end_ >= 0) {
    // The marker replaces the range only when it is shorter, so ReplaceRange never grows the text.
    if (tables_end_ > tables_start_ && m < tables_end_ - tables_start_) {
      ReplaceRange(c, tables_start_, tables_end_, marker);
    }
  } else if (m < c.r - tables_start_) {
    c.w = c.WriteAt(tables_start_, marker);
  }
}

}  // namespace zv::digest::internal
