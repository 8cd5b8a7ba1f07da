/*
 * Grades one typed text against one expected text. Each side is checked and split into tokens, the
 * token texts are aligned word by word, and the price of pairing two words is itself an edit
 * distance over their code points. The resulting steps are then priced again, classified one at a
 * time, and handed as a finished list to markConnected, which may overwrite their types. Accuracy
 * comes from the step costs alone, so such re-marking does not change it.
 */
#include "practice/analyze.h"

#include <algorithm>
#include <cstdint>

#include "practice/classify.h"
#include "practice/errors.h"
#include "practice/grading_text.h"

namespace dovira::practice {

namespace {

constexpr double kTieEpsilon = 1e-12;

// Steps kept in the alignment table.
enum : uint8_t { kDiagonal, kMissing, kExtra };

// Levenshtein distance of two code-point sequences with one reusable row. Most cells of an
// alignment compare words that share a prefix or suffix (or are equal), so those are cut first.
size_t levenshtein(std::u32string_view a, std::u32string_view b, std::vector<uint32_t>& row) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // Works on what the prefix cut left, so no code point is cut twice: "receive" and "recieve" lose
  // "rec", then "ve", and only "ei" against "ie" is computed. For "aa" against "a" the prefix cut
  // empties one side and this loop does nothing.
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  // The distance is symmetric, so swapping is harmless and keeps the row as short as the shorter
  // word.
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return a.size();
  row.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    uint32_t diag = row[0];
    row[0] = static_cast<uint32_t>(i);
    const char32_t ca = a[i - 1];
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] must be read before it is overwritten: it is the deletion source here and
      // the diagonal for the next column.
      const uint32_t up = row[j];
      uint32_t best = diag + (ca == b[j - 1] ? 0 : 1);
      if (up + 1 < best) best = up + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diag = up;
    }
  }
  return row[b.size()];
}

// The distance is at most the longer length, which keeps the quotient within [0, 1]; two empty
// words return early to avoid 0/0.
double costOf(std::u32string_view a, std::u32string_view b, std::vector<uint32_t>& row) {
  const size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 0;
  return static_cast<double>(levenshtein(a, b, row)) / static_cast<double>(longer);
}

uint64_t codePointsOf(const std::vector<Token>& tokens) {
  uint64_t n = 0;
  for (const auto& t : tokens) n += countCodePoints(t.Text);
  return n;
}

std::vector<std::string> textsOf(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(t.Text);
  return out;
}

}  // namespace

std::string_view kindName(OpKind kind) {
  switch (kind) {
    case OpKind::Equal:
      return "equal";
    case OpKind::Sub:
      return "sub";
    case OpKind::Missing:
      return "missing";
    case OpKind::Extra:
      return "extra";
  }
  return "";
}

WordStats statsOf(const WordStatsTable& table, std::string_view word) {
  auto it = table.find(word);
  return it == table.end() ? WordStats{} : it->second;
}

double substitutionCost(std::string_view a, std::string_view b) {
  std::u32string ca, cb;
  decodeCodePoints(a, ca);
  decodeCodePoints(b, cb);
  std::vector<uint32_t> row;
  return costOf(ca, cb, row);
}

std::vector<Op> Align(const std::vector<std::string>& expected, const std::vector<std::string>& typed) {
  const size_t n = expected.size();
  const size_t m = typed.size();
  if (n == 0 && m == 0) return {};

  std::vector<std::u32string> ce(n), cg(m);
  for (size_t i = 0; i < n; ++i) decodeCodePoints(expected[i], ce[i]);
  for (size_t j = 0; j < m; ++j) decodeCodePoints(typed[j], cg[j]);

  const size_t width = m + 1;
  // Flat table: cell i * width + j holds the last step of the cheapest alignment of the first i
  // expected and first j typed words. Costs need just two rows, because the walk back reads steps,
  // not costs.
  std::vector<uint8_t> step((n + 1) * width, kDiagonal);
  std::vector<double> prev(width), cur(width);
  std::vector<uint32_t> row;
  for (size_t j = 0; j <= m; ++j) {
    prev[j] = static_cast<double>(j);
    step[j] = kExtra;
  }
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = static_cast<double>(i);
    step[i * width] = kMissing;
    for (size_t j = 1; j <= m; ++j) {
      const double diagonal = prev[j - 1] + costOf(ce[i - 1], cg[j - 1], row);
      const double missing = prev[j] + 1;
      const double extra = cur[j - 1] + 1;
      uint8_t chosen = kDiagonal;
      double value = diagonal;
      // A later candidate must be cheaper by more than the epsilon to replace the current one. For
      // "ab" against "a", "b" the last cell has diagonal 1 + 0.5 and extra 0.5 + 1, so the
      // diagonal stays.
      if (diagonal - kTieEpsilon > missing) {
        chosen = kMissing;
        value = missing;
      }
      if (value - kTieEpsilon > extra) {
        chosen = kExtra;
        value = extra;
      }
      cur[j] = value;
      step[i * width + j] = chosen;
    }
    std::swap(prev, cur);
  }

  std::vector<Op> ops;
  ops.reserve(n + m);
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    // On the borders one side is used up, which leaves a single possible step and keeps i - 1 and
    // j - 1 from wrapping below zero.
    const uint8_t s = i == 0 ? uint8_t{kExtra} : j == 0 ? uint8_t{kMissing} : step[i * width + j];
    if (s == kDiagonal) {
      Op op;
      op.Kind = expected[i - 1] == typed[j - 1] ? OpKind::Equal : OpKind::Sub;
      op.Expected = expected[i - 1];
      op.Got = typed[j - 1];
      op.ExpectedIdx = static_cast<int>(i - 1);
      op.GotIdx = static_cast<int>(j - 1);
      ops.push_back(std::move(op));
      --i;
      --j;
    } else if (s == kMissing) {
      ops.push_back(Op{OpKind::Missing, expected[i - 1], "", static_cast<int>(i - 1), -1});
      --i;
    } else {
      ops.push_back(Op{OpKind::Extra, "", typed[j - 1], -1, static_cast<int>(j - 1)});
      --j;
    }
  }
  std::reverse(ops.begin(), ops.end());
  return ops;
}

Result<std::vector<Token>> checkedTokens(std::string_view text, const NormalizeFlags& flags) {
  if (text.size() > kMaxSentenceBytes) return ErrInputExceedsBudget;
  if (!validUtf8(text)) return ErrInvalidInput;
  std::vector<Token> tokens = NormalizeTokens(text, flags);
  if (tokens.size() > kMaxSentenceTokens) return ErrInputExceedsBudget;
  for (const auto& t : tokens) {
    if (countCodePoints(t.Text) > kMaxTokenCodePoints) return ErrInputExceedsBudget;
  }
  return tokens;
}

Result<Analysis> analyzeTokens(std::vector<Token> expected, std::vector<Token> typed,
                               const WordStatsTable& wordStats) {
  // The sum of length products over all word pairs equals this product of totals. Token lists
  // within the limits hold at most 128 * 64 = 8,192 code points each, so the multiplication cannot
  // overflow.
  if (codePointsOf(expected) * codePointsOf(typed) > kMaxCodePointProduct) return ErrInputExceedsBudget;

  const std::vector<std::string> e = textsOf(expected);
  const std::vector<std::string> g = textsOf(typed);
  const std::vector<Op> ops = Align(e, g);

  Analysis a;
  a.Ops.reserve(ops.size());
  double cost = 0;
  for (const Op& op : ops) {
    switch (op.Kind) {
      case OpKind::Sub:
        cost += substitutionCost(op.Expected, op.Got);
        break;
      case OpKind::Missing:
      case OpKind::Extra:
        cost += 1;
        break;
      case OpKind::Equal:
        break;
    }
    ClassifiedOp c;
    static_cast<Op&>(c) = op;
    c.MistakeType = classify(op, wordStats);
    a.Ops.push_back(std::move(c));
  }
  // Needs the complete list, since it joins neighbouring steps and its spans are indices into
  // a.Ops.
  a.Splits = markConnected(a.Ops);

  const size_t longer = std::max(e.size(), g.size());
  // "into" typed as "in to" among six typed words costs 1 + 0.5, giving 1 - 1.5 / 6 = 0.75. Two
  // empty texts count as perfect, which also avoids dividing by zero.
  a.Accuracy = longer == 0 ? 1.0 : std::max(0.0, 1.0 - cost / static_cast<double>(longer));
  a.Expected = std::move(expected);
  a.Got = std::move(typed);
  return a;
}

Result<Analysis> Analyze(std::string_view expected, std::string_view typed, const WordStatsTable& wordStats,
                         const NormalizeFlags& flags) {
  DV_ASSIGN_OR_RETURN(std::vector<Token> e, checkedTokens(expected, flags));
  DV_ASSIGN_OR_RETURN(std::vector<Token> g, checkedTokens(typed, flags));
  return analyzeTokens(std::move(e), std::move(g), wordStats);
}

}  // namespace dovira::practice
