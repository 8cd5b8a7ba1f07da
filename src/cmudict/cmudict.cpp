/*
 * Answers word queries by looking words up in the decoded dictionary and walking their entry
 * bytes. An entry holds a count, then for each pronunciation a length byte and that many phone
 * indices. PronunciationReader cuts these into views without copying, and UnitReader turns such a
 * view into stress-free units for the looser comparison. The readers check no bounds themselves;
 * they rely on Dictionary::Decode having checked the lengths and indices.
 */
#include "cmudict/cmudict.h"

#include <optional>

#include "cmudict/dictionary.h"

namespace dovira::cmudict {

namespace {

// Walks the pronunciations of an entry: each call of next() gives one as phone indices.
class PronunciationReader {
 public:
  // Byte 0 is the number of pronunciations, so the first length byte is at 1. For the bytes 2, 3,
  // 1 0 2, 2, 1 2 the first next() gives 1 0 2 and moves pos_ to 5, and the second gives 1 2.
  explicit PronunciationReader(const Entry& e)
      : bytes_(e.bytes), left_(static_cast<uint8_t>(e.bytes[0])), pos_(1) {}

  std::optional<std::string_view> next() {
    if (left_ == 0) return std::nullopt;
    --left_;
    const size_t n = static_cast<uint8_t>(bytes_[pos_]);
    const std::string_view ids = bytes_.substr(pos_ + 1, n);
    pos_ += 1 + n;
    return ids;
  }

 private:
  std::string_view bytes_;
  size_t left_;
  size_t pos_;
};

std::string_view withoutStress(std::string_view phone) {
  while (!phone.empty() && (phone.back() == '0' || phone.back() == '1' || phone.back() == '2')) {
    phone.remove_suffix(1);
  }
  return phone;
}

// ER is left out, so an R after it stays a unit of its own.
bool mergesWithR(std::string_view base) {
  static constexpr std::string_view kVowels[] = {"AA", "AE", "AH", "AO", "AW", "AY", "EH",
                                                 "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
  for (auto v : kVowels) {
    if (base == v) return true;
  }
  return false;
}

// A sound unit: a phone without stress, or a vowel merged with the R after it.
struct Unit {
  std::string_view base;
  bool withR;
  bool operator==(const Unit&) const = default;
};

// Reads the sound units of one pronunciation (phone indices) one at a time.
class UnitReader {
 public:
  UnitReader(const Dictionary& d, std::string_view ids) : d_(d), ids_(ids) {}

  std::optional<Unit> next() {
    if (pos_ >= ids_.size()) return std::nullopt;
    const std::string_view base = withoutStress(phone(pos_++));
    // The R is consumed with the vowel: K AA1 R gives K and then AA with R, two units from three
    // phones.
    if (mergesWithR(base) && pos_ < ids_.size() && withoutStress(phone(pos_)) == "R") {
      ++pos_;
      return Unit{base, true};
    }
    return Unit{base, false};
  }

 private:
  std::string_view phone(size_t i) const { return d_.phoneName(static_cast<uint8_t>(ids_[i])); }

  const Dictionary& d_;
  std::string_view ids_;
  size_t pos_ = 0;
};

// The number of differing positions of two pronunciations' sound units, or nothing when they
// have different numbers of units.
std::optional<size_t> unitDifferences(const Dictionary& d, std::string_view a, std::string_view b) {
  UnitReader ra(d, a), rb(d, b);
  size_t diff = 0;
  for (;;) {
    const auto ua = ra.next();
    const auto ub = rb.next();
    if (!ua && !ub) return diff;
    // Only one side has ended. P AA1 R K and P AE1 K do not get here: both have three units, with
    // one difference.
    if (!ua || !ub) return std::nullopt;
    if (!(*ua == *ub)) ++diff;
  }
}

bool samePhones(const Dictionary& d, std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The table may hold one name twice, so unequal indices are compared by name before they count
    // as different.
    if (a[i] != b[i] &&
        d.phoneName(static_cast<uint8_t>(a[i])) != d.phoneName(static_cast<uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Pronunciation> Pronunciations(std::string_view word) {
  const Dictionary& d = embedded();
  std::vector<Pronunciation> out;
  const auto e = d.lookup(word);
  if (!e) return out;
  PronunciationReader r(*e);
  while (auto ids = r.next()) {
    Pronunciation p;
    p.reserve(ids->size());
    for (char id : *ids) p.push_back(d.phoneName(static_cast<uint8_t>(id)));
    out.push_back(std::move(p));
  }
  return out;
}

bool SameSound(std::string_view a, std::string_view b) {
  const Dictionary& d = embedded();
  const auto ea = d.lookup(a);
  const auto eb = d.lookup(b);
  if (!ea || !eb) return false;
  PronunciationReader ra(*ea);
  while (auto x = ra.next()) {
    // Readers only move forward, so b is restarted for each pronunciation of a.
    PronunciationReader rb(*eb);
    while (auto y = rb.next()) {
      if (samePhones(d, *x, *y)) return true;
    }
  }
  return false;
}

bool NearSound(std::string_view a, std::string_view b) {
  const Dictionary& d = embedded();
  const auto ea = d.lookup(a);
  const auto eb = d.lookup(b);
  if (!ea || !eb) return false;
  // Only remembered, not returned at once, because a later pair with no difference still makes the
  // answer false.
  bool oneApart = false;
  PronunciationReader ra(*ea);
  while (auto x = ra.next()) {
    PronunciationReader rb(*eb);
    while (auto y = rb.next()) {
      const auto diff = unitDifferences(d, *x, *y);
      if (!diff) continue;                // different lengths never count
      if (*diff == 0) return false;       // the same apart from stress
      if (*diff == 1) oneApart = true;
    }
  }
  return oneApart;
}

}  // namespace dovira::cmudict
