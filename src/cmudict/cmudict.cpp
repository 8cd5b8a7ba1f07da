#include "cmudict/cmudict.h"

#include <optional>

#include "cmudict/dictionary.h"

namespace dovira::cmudict {

namespace {

// Walks the pronunciations of an entry: each call of next() gives one as phone indices.
class PronunciationReader {
 public:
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

std::vector<std::string_view> allPronunciations(const Dictionary& d, std::string_view word) {
  std::vector<std::string_view> out;
  if (auto e = d.lookup(word)) {
    PronunciationReader r(*e);
    while (auto ids = r.next()) out.push_back(*ids);
  }
  return out;
}

std::string_view withoutStress(std::string_view phone) {
  while (!phone.empty() && (phone.back() == '0' || phone.back() == '1' || phone.back() == '2')) {
    phone.remove_suffix(1);
  }
  return phone;
}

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

std::vector<Unit> soundUnits(const Dictionary& d, std::string_view ids) {
  std::vector<Unit> units;
  units.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view base = withoutStress(d.phoneName(static_cast<uint8_t>(ids[i])));
    if (mergesWithR(base) && i + 1 < ids.size() &&
        withoutStress(d.phoneName(static_cast<uint8_t>(ids[i + 1]))) == "R") {
      units.push_back({base, true});
      ++i;
    } else {
      units.push_back({base, false});
    }
  }
  return units;
}

bool samePhones(const Dictionary& d, std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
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
  for (std::string_view ids : allPronunciations(d, word)) {
    Pronunciation p;
    p.reserve(ids.size());
    for (char id : ids) p.push_back(d.phoneName(static_cast<uint8_t>(id)));
    out.push_back(std::move(p));
  }
  return out;
}

bool SameSound(std::string_view a, std::string_view b) {
  const Dictionary& d = embedded();
  const auto pa = allPronunciations(d, a);
  const auto pb = allPronunciations(d, b);
  for (auto x : pa) {
    for (auto y : pb) {
      if (samePhones(d, x, y)) return true;
    }
  }
  return false;
}

bool NearSound(std::string_view a, std::string_view b) {
  const Dictionary& d = embedded();
  std::vector<std::vector<Unit>> ua, ub;
  for (auto ids : allPronunciations(d, a)) ua.push_back(soundUnits(d, ids));
  for (auto ids : allPronunciations(d, b)) ub.push_back(soundUnits(d, ids));
  bool oneApart = false;
  for (const auto& x : ua) {
    for (const auto& y : ub) {
      if (x.size() != y.size()) continue;
      size_t diff = 0;
      for (size_t i = 0; i < x.size(); ++i) diff += x[i] == y[i] ? 0 : 1;
      if (diff == 0) return false;  // the same apart from stress
      if (diff == 1) oneApart = true;
    }
  }
  return oneApart;
}

}  // namespace dovira::cmudict
