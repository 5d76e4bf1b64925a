// Clause collapsing: the hooks the normaliser's scan calls after each word,
// at each `(`, at each statement end and at the finish, which replace the
// column list of a SELECT or the SET list of an UPDATE by " <columns> ", cut
// an INSERT after its first `(` ("...)"), replace the table list of a SELECT
// by a sorted " <tables: ...> " marker and the body of a CASE by `~`.
//
// One Clauses object belongs to one statement call (not thread-safe); all
// positions are output positions in that call's buffer, -1 meaning unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/cursor.h"

namespace re2 {
class RE2;
}

namespace zv::digest::internal {

// What Clauses reads from the digest settings, loaded once per digest.
struct ClauseExpressions {
  const re2::RE2* insert = nullptr;
  const re2::RE2* select = nullptr;
  const re2::RE2* update = nullptr;
};

// The table marker for `names`: sorted, " <tables: a, b> ", with "..."
// (a subquery) listed last; " <tables> " without names.
std::string buildTablesText(std::vector<std::string> names);

class Clauses {
 public:
  // Fixes the modes of a new statement call from its effective flags and
  // whether its text was cut at the length limit.
  void Init(uint32_t flags, bool truncated, const ClauseExpressions& expressions);

  // Whether any mode is on; when not, every hook is a no-op.
  bool active() const { return active_; }

  // After each word b[a, w) at paren depth `depth`. May rewrite the output
  // and, for INSERT ... SET, move the read position to the parse end.
  void OnWord(Cursor& c, int64_t a, int64_t depth);
  // After each quoted identifier b[a, w) (opening and closing byte included).
  void OnQuotedIdentifier(const Cursor& c, int64_t a);
  // A subquery in a table list stands as "...".
  void OnSubquery();
  // After a `(` has been written: true when the INSERT collapse ends the call.
  bool OnOpenParen(Cursor& c);
  // At the end of a statement whose end position (input) is `e`.
  void Finalise(Cursor& c, int64_t e, bool ended_on_nested_paren);
  // At the finish, before Finalise.
  void ReplaceTables(Cursor& c);

 private:
  enum class Current { kNone, kSelect, kUpdate };

  bool MatchesDigest(const re2::RE2* re, const Cursor& c) const;
  bool MatchesWorkingText(const re2::RE2* re, const Cursor& c) const;
  void SwitchOffSelect() { select_mode_ = select_expr_ = false; }
  void SwitchOffUpdate() { update_mode_ = update_expr_ = false; }
  void SwitchOffInsert() { insert_mode_ = insert_expr_ = false; }
  void Reset();

  ClauseExpressions re_;
  bool active_ = false;
  bool select_mode_ = false, select_expr_ = false;
  bool update_mode_ = false, update_expr_ = false;
  bool insert_mode_ = false, insert_expr_ = false;
  bool table_mode_ = false;
  bool case_mode_ = false;

  int64_t select_start_ = -1, select_end_ = -1, select_depth_ = 0;
  bool explain_seen_ = false;
  int64_t update_start_ = -1, update_end_ = -1, update_depth_ = -1;
  int64_t insert_start_ = -1;
  Current current_ = Current::kNone;

  bool select_seen_ = false, in_table_list_ = false;
  int64_t tables_start_ = -1, tables_end_ = -1;
  std::vector<std::string> tables_;

  int64_t case_count_ = 0, case_start_ = -1, case_depth_ = -1;
};

}  // namespace zv::digest::internal
