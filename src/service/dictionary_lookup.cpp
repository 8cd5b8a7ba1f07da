/*
 * Turns the raw answer of a cross-dictionary lookup into the page's result, and checks both the
 * request and the result against fixed limits. validateDictLookup checks the input,
 * buildDictResult shapes groups and entries under one shared text budget, applyDictionaryHTML
 * decides which HTML documents stay, and validateDictResult checks the finished structure down to
 * the size of its JSON. Building and checking must count text alike: buildDictResult charges the
 * same fields that textCost adds up, so a field added to one belongs in the other. The remaining
 * helpers render CSV records as plain text and check documents and images.
 */
#include "service/dictionary_lookup.h"

#include <set>

#include "apperr/apperr.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "datapack/datapack.h"
#include "locales/locales.h"
#include "service/errors.h"
#include "vocab/identity.h"

namespace dovira::service {

namespace {

constexpr size_t kTitleBytes = 512;
constexpr size_t kAttributionBytes = 16384;
constexpr size_t kMaxGroups = 5;
constexpr size_t kMaxSuggestions = 50;
constexpr size_t kMaxResources = 64;
constexpr size_t kMaxRelated = 32;
// An area, width times height, that also bounds each side alone.
constexpr int64_t kMaxPixels = 16000000;
constexpr size_t kMaxBase64 = 11184812;  // the padded encoding of 8 MiB
constexpr size_t kMaxImageBytes = 8388608;

bool utf8Within(std::string_view s, size_t max) { return s.size() <= max && validUtf8(s); }

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Trimming as the page means it: Unicode white space at both ends, not only ASCII.
bool blankUnicode(std::string_view s) {
  // Settles empty and plain ASCII blank texts at once; the loop below is for texts with something
  // else in them.
  if (blank(s)) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    std::string_view rest = s.substr(i);
    // substr stops at the end of the text, so a sequence cut short does not match and nothing is
    // read past the end.
    auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      i += 2;
      continue;
    }
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
      i += 3;
      continue;
    }
    // U+2000 to U+200A share their first two bytes and differ in the third, 0x80 to 0x8A. The
    // casts matter because char may be signed, which would make these bytes negative.
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// The same install, normalized query and position give the same ID on every lookup. The line
// breaks keep the parts apart: without them install "a1" with "b" and install "a" with "1b" would
// hash alike. The 64 hex digits pass validDictID.
std::string entryID(const std::string& installId, const std::string& normalized, size_t number) {
  return sha256Hex(installId + "\n" + normalized + "\n" + std::to_string(number));
}

// The text an entry counts against kDictTextBytes. HTML is left out, because its callers account
// for it separately, and so are images.
int64_t textCost(const DictEntry& e) {
  int64_t n = static_cast<int64_t>(e.headword.size() + e.attribution.size());
  for (const auto& r : e.relatedHeadwords) n += static_cast<int64_t>(r.size());
  if (e.document) n += static_cast<int64_t>(e.document->content.size());
  return n;
}

json::Value documentJSON(const std::optional<DictDocument>& d) {
  if (!d) return nullptr;
  json::Value v = json::Value::object();
  v["sanitizationVersion"] = d->sanitizationVersion;
  v["documentType"] = d->documentType;
  v["content"] = d->content;
  return v;
}

// Checks an entry's document or its html. HTML must be version 2, typed "sandboxed-html" and not
// empty. A document may be empty and may be version 1 if it is plain text, which is what
// buildDictResult writes for CSV records. Size is tested last, so a malformed document that is
// also too long gives ErrInvalid, not ErrLimit.
Error checkDocument(const DictDocument& d, bool html) {
  if (html) {
    if (d.sanitizationVersion != 2 || d.documentType != "sandboxed-html") return datapack::ErrInvalid;
    if (!validUtf8(d.content) || d.content.empty()) return datapack::ErrInvalid;
  } else {
    if (!(d.sanitizationVersion == 2 || (d.sanitizationVersion == 1 && d.documentType == "plain-text"))) {
      return datapack::ErrInvalid;
    }
    if (d.documentType != "plain-text" && d.documentType != "sandboxed-html") return datapack::ErrInvalid;
    if (!validUtf8(d.content)) return datapack::ErrInvalid;
  }
  if (static_cast<int64_t>(d.content.size()) > kDictContentBytes) return datapack::ErrLimit;
  return {};
}

// ids belongs to one entry, so two entries may reuse a resource ID, while imageBytes runs across
// the whole result: images share 8 MiB between them.
Error checkResource(const DictResource& r, std::set<std::string>& ids, int64_t& imageBytes) {
  if (!validDictID(r.id) || !ids.insert(r.id).second) return datapack::ErrInvalid;
  if (r.mime != "image/png" && r.mime != "image/jpeg" && r.mime != "image/webp") return datapack::ErrInvalid;
  if (r.width < 0 || r.height < 0) return datapack::ErrInvalid;
  // Each side is bounded before multiplying, which keeps the product at or below 2.56e14, within
  // 64 bits. 4000 by 4000 is just allowed; 4001 by 4000 is not.
  if (r.width > kMaxPixels || r.height > kMaxPixels || r.width * r.height > kMaxPixels) return datapack::ErrLimit;
  // An image without data is accepted, even at 0 by 0. Once data is present, both sides must be
  // positive.
  if (!r.dataBase64) return {};
  if (r.width <= 0 || r.height <= 0) return datapack::ErrInvalid;
  // Tested before decoding, so an oversized string is refused without allocating its bytes.
  if (r.dataBase64->size() > kMaxBase64) return datapack::ErrLimit;
  auto bytes = base64Decode(*r.dataBase64);
  // Encoding again must give back the same string, so one image has one accepted spelling. A
  // lenient decoder reads "QR==" as the same byte as "QQ==", but just the latter survives this.
  if (!bytes || bytes->empty() || base64Encode(*bytes) != *r.dataBase64) return datapack::ErrInvalid;
  // Still needed after the length test: 11184812 characters without padding decode to 8388609
  // bytes, one more than allowed.
  if (bytes->size() > kMaxImageBytes) return datapack::ErrLimit;
  imageBytes += static_cast<int64_t>(bytes->size());
  if (imageBytes > static_cast<int64_t>(kMaxImageBytes)) return datapack::ErrLimit;
  return {};
}

// ECDICT writes a line break inside a field as the two characters \n (or \r\n) and a backslash
// of the text as two, so \\n is a backslash and an "n", not a break. Any other backslash is
// text and stays as it is.
std::string ecdictText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied, which also keeps s[i + 1]
    // below inside the text.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
    } else if (s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (s.substr(i + 1, 3) == "r\\n") {
      // Skips the three characters after the backslash, so the four characters \r\n give a single
      // break. A lone \r falls through to the last branch and stays as text.
      out += '\n';
      i += 3;
    } else if (s[i + 1] == '\\') {
      // Taking both backslashes at once is what protects the next character: in \\n the second one
      // is used up here, and the n is then copied as a letter.
      out += '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The name of one of ECDICT's word-form letters; empty for a letter it does not use.
std::string formLabel(char letter) {
  switch (letter) {
    case 'p': return locales::Message("dictFormPast");
    case 'd': return locales::Message("dictFormPastParticiple");
    case 'i': return locales::Message("dictFormIng");
    case '3': return locales::Message("dictFormThird");
    case 'r': return locales::Message("dictFormComparative");
    case 't': return locales::Message("dictFormSuperlative");
    case 's': return locales::Message("dictFormPlural");
    case '0': return locales::Message("dictFormLemma");
    case '1': return locales::Message("dictFormLemmaForm");
    default: return {};
  }
}

// ECDICT's exchange column ("s:lamps/p:lamped/...") as "plural: lamps; past tense: lamped; ...".
// The value of "1" is itself letters (the forms this word is of its lemma: "1:pd"). A part
// that is not "letter:value", or whose letter is unknown, is kept as it stands.
std::string ecdictForms(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    // At the last part slash is npos, and substr with npos takes everything up to the end.
    const std::string_view part = s.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty()) {
      std::string shown(part);
      const size_t colon = part.find(':');
      // Needs one letter, a colon and at least one character after it: "s:lamps" gets a label,
      // while "s:" and "ss:x" do not and are shown unchanged.
      const std::string label = colon == 1 && part.size() > 2 ? formLabel(part[0]) : std::string();
      if (!label.empty()) {
        std::string value(part.substr(2));
        if (part[0] == '1' && !value.empty()) {
          std::string named;
          for (char c : value) {
            // "0" and "1" are labels for a whole part, not forms of a word, so inside the value
            // they count as unknown.
            const std::string l = c == '0' || c == '1' ? std::string() : formLabel(c);
            if (l.empty()) {
              // One unknown letter gives up the naming altogether: "1:pd" lists two names, but
              // "1:pz" keeps "pz" as its value instead of a list with a gap.
              named.clear();
              break;
            }
            if (!named.empty()) named += ", ";
            named += l;
          }
          if (!named.empty()) value = std::move(named);
        }
        shown = label + ": " + value;
      }
      if (!out.empty()) out += "; ";
      out += shown;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The plain text of a CSV record: phonetic, definition, translation and word forms, one after
// another; the forms stand apart so that the page never joins them to a wrapped line.
std::string csvContent(const csvdict::Record& rec) {
  std::string out;
  // The gap goes in front of a text and just when something precedes it, so empty fields leave no
  // blank lines. A record with nothing but word forms starts with them directly.
  auto add = [&](const std::string& text, const char* gap) {
    if (text.empty()) return;
    if (!out.empty()) out += gap;
    out += text;
  };
  add(rec.Phonetic, "\n");
  add(ecdictText(rec.Definition), "\n");
  add(ecdictText(rec.Translation), "\n");
  add(ecdictForms(rec.Exchange), "\n\n");
  return out;
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". Dots, slashes and line breaks are out, so
// an accepted ID cannot name another folder.
bool validDictID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A code that is not public is replaced by "dict.io". The message is derived from the code through
// publicError, the same route validateDictResult uses to compare it, so the two must change
// together.
DictFailure dictFailure(std::string_view code) {
  std::string c = isPublicCode(code) ? std::string(code) : std::string("dict.io");
  auto parsed = apperr::Parse(publicError(c));
  return {parsed.Code, parsed.Message};
}

Error validateDictLookup(std::string_view query, std::string_view sourceLang, std::string_view targetLang,
                         const std::vector<std::string>& ids, int64_t limit) {
  // Malformed input is reported before oversized input: a blank query of excessive length gives
  // ErrInvalid, not ErrLimit. An empty target language is accepted, and so are the limits 0 and
  // 10, while -1 and 11 are refused.
  if (!validUtf8(query) || blankUnicode(query) || !datapack::ValidLanguage(sourceLang) ||
      (!targetLang.empty() && !datapack::ValidLanguage(targetLang)) || limit < 0 || limit > 10) {
    return datapack::ErrInvalid;
  }
  // Comes before the loop, so the number of IDs to go through is already bounded.
  if (query.size() > kDictQueryBytes || ids.size() > kDictMaxIds) return datapack::ErrLimit;
  // Holds views into ids, which outlives the set. A repeated ID is refused, not merged.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!validDictID(id) || !seen.insert(id).second) return datapack::ErrInvalid;
  }
  return {};
}

// Returns at most limit bytes and whether something was cut; a negative limit counts as 0. Text
// that fits is returned as it is, without a UTF-8 check.
std::pair<std::string, bool> boundedDictText(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (static_cast<uint64_t>(limit) >= text.size()) return {std::string(text), false};
  // Steps back until the prefix is valid UTF-8, so no character is split: "aé" is three bytes, and
  // a limit of 2 falls inside the é and leaves "a". Invalid bytes earlier in the text pull the cut
  // back to before them.
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && !validUtf8(text.substr(0, cut))) --cut;
  return {std::string(text.substr(0, cut)), true};
}

// One budget runs through the groups in their order, so earlier dictionaries are served first. An
// entry whose headword and attribution no longer fit ends its loop and marks the group truncated,
// but later groups still try with what is left.
DictLookupResult buildDictResult(const DictLookupInput& in, const dictlookup::LookupAnswer& answer) {
  DictLookupResult out;
  out.query = in.query;
  out.normalizedQuery = vocab::LookupKey(in.query);
  out.truncated = answer.more;
  int64_t budget = kDictTextBytes;
  for (const auto& g : answer.groups) {
    DictLookupGroup grp;
    grp.dictionaryId = g.Registration.ID;
    if (g.Registration.Active) {
      const auto& a = *g.Registration.Active;
      grp.installId = a.ID;
      grp.dictionaryVersion = a.Version;
      grp.title = a.Title;
      grp.rightsStatus = a.RightsStatus;
      grp.signatureStatus = a.SignatureStatus;
    }
    grp.truncated = g.More;
    // A group with an error stays in the result, so the page can show which dictionary failed
    // while the others answer.
    if (!g.ErrorCode.empty()) grp.error = dictFailure(g.ErrorCode);
    const std::string& attribution = g.Manifest.Attribution;
    const int64_t attributionBytes = static_cast<int64_t>(attribution.size());

    for (const auto& rec : g.Records) {
      auto [headword, headCut] = boundedDictText(rec.Word, kDictHeadwordBytes);
      int64_t cost = static_cast<int64_t>(headword.size()) + attributionBytes;
      // The fixed part has to fit whole. The content may be shortened instead: with 100 bytes left
      // and a cost of 30, it gets at most 70. The budget therefore cannot go below zero.
      if (budget < cost) {
        grp.truncated = true;
        break;
      }
      const std::string joined = csvContent(rec);
      auto [content, contentCut] = boundedDictText(joined, std::min(budget - cost, kDictContentBytes));
      DictEntry e;
      // The position is the number of entries already in the group. Definitions further down go on
      // counting from there, so IDs stay distinct within a group that has both kinds. It must be
      // read before push_back.
      e.entryId = entryID(grp.installId, out.normalizedQuery, grp.entries.size());
      e.headword = std::move(headword);
      // Charged before content is moved into the document on the next line, after which its size
      // is no longer meaningful.
      budget -= cost + static_cast<int64_t>(content.size());
      e.document = DictDocument{1, "plain-text", std::move(content)};
      e.attribution = attribution;
      e.truncated = headCut || contentCut;
      if (e.truncated) grp.truncated = true;
      grp.entries.push_back(std::move(e));
    }

    for (const auto& d : g.Definitions) {
      auto [headword, headCut] = boundedDictText(d.Headword, kDictHeadwordBytes);
      int64_t cost = static_cast<int64_t>(headword.size()) + attributionBytes;
      if (budget < cost) {
        grp.truncated = true;
        break;
      }
      budget -= cost;
      DictEntry e;
      e.entryId = entryID(grp.installId, out.normalizedQuery, grp.entries.size());
      e.headword = std::move(headword);
      bool cut = headCut;
      // Related headwords are charged ahead of the text, so when room is short they shrink the
      // definition. The first one that does not fit ends the list and marks the entry as cut.
      for (const auto& rel : d.Document.Related) {
        if (budget < static_cast<int64_t>(rel.size())) {
          cut = true;
          break;
        }
        budget -= static_cast<int64_t>(rel.size());
        e.relatedHeadwords.push_back(rel);
      }
      auto [content, contentCut] = boundedDictText(d.Document.Text, std::min(budget, kDictContentBytes));
      budget -= static_cast<int64_t>(content.size());
      cut = cut || contentCut;
      for (const auto& img : d.Document.Images) {
        e.resources.push_back({img.ID, img.MIME, img.DataBase64, img.Width, img.Height});
      }
      // HTML is attached whole and not charged here; applyDictionaryHTML weighs it once the plain
      // text of all groups is known.
      if (!d.Document.HTML.empty()) e.html = DictDocument{d.Document.Version, "sandboxed-html", d.Document.HTML};
      e.document = DictDocument{d.Document.Version, "plain-text", std::move(content)};
      e.attribution = attribution;
      // Also true when the definition arrived already shortened, even if nothing was cut here.
      e.truncated = cut || d.Document.Truncated;
      if (e.truncated) grp.truncated = true;
      grp.entries.push_back(std::move(e));
    }
    // Completes the chain from entry to group to result, which validateDictResult insists on.
    if (grp.truncated) out.truncated = true;
    out.groups.push_back(std::move(grp));
  }
  return out;
}

// Keeps HTML where it is allowed and fits beside the plain text. Dropping it does not set
// truncated, and the entry's document stays untouched.
void applyDictionaryHTML(DictLookupResult& result, bool allowed) {
  // The plain text of every entry is subtracted first, so HTML can use just what remains. With 100
  // bytes of room and documents of 80, 30 and 20, the first and the last are kept. Room may even
  // be negative, and then each HTML document is dropped.
  int64_t room = kDictTextBytes;
  for (const auto& g : result.groups) {
    for (const auto& e : g.entries) room -= textCost(e);
  }
  for (auto& g : result.groups) {
    for (auto& e : g.entries) {
      if (!e.html) continue;
      if (!allowed || static_cast<int64_t>(e.html->content.size()) > room) {
        e.html.reset();
        continue;
      }
      room -= static_cast<int64_t>(e.html->content.size());
    }
  }
}

// Passing this value to applyDictionaryHTML removes the HTML from every entry.
bool dictionaryHTMLAllowed() { return false; }

// Checks a result against its own request and stops at the first problem: ErrInvalid for a wrong
// shape, ErrLimit for a size.
Error validateDictResult(const DictLookupInput& in, const DictLookupResult& result) {
  if (result.query != in.query || result.normalizedQuery != vocab::LookupKey(in.query) ||
      result.normalizedQuery.size() > kDictQueryBytes || result.lookupNormalizationVersion != 1) {
    return datapack::ErrInvalid;
  }
  if (result.groups.size() > kMaxGroups || result.suggestions.size() > kMaxSuggestions) return datapack::ErrLimit;

  std::set<std::string> dictionaries;
  int64_t text = 0, imageBytes = 0;
  for (const auto& g : result.groups) {
    if (!validDictID(g.dictionaryId) || !validDictID(g.installId) || !dictionaries.insert(g.dictionaryId).second) {
      return datapack::ErrInvalid;
    }
    // An empty list means that no particular dictionaries were asked for; otherwise a group from
    // outside the list is refused.
    if (!in.dictionaryIds.empty() &&
        std::find(in.dictionaryIds.begin(), in.dictionaryIds.end(), g.dictionaryId) == in.dictionaryIds.end()) {
      return datapack::ErrInvalid;
    }
    if (!utf8Within(g.title, kTitleBytes)) return datapack::ErrInvalid;
    // Compares the version with itself for the sake of the parsing: the order is ignored, and a
    // malformed version comes back as the error.
    if (auto v = datapack::CompareVersions(g.dictionaryVersion, g.dictionaryVersion); !v) return v.error();
    if (g.rightsStatus != "unknown" && g.rightsStatus != "unverified" && g.rightsStatus != "reviewed") {
      return datapack::ErrInvalid;
    }
    if (g.signatureStatus != "unsigned" && g.signatureStatus != "verified") return datapack::ErrInvalid;
    // in.limit is taken literally here. With 0, a group holding even one entry is refused, so the
    // input must carry the limit that applied to the lookup.
    if (static_cast<int64_t>(g.entries.size()) > in.limit) return datapack::ErrLimit;
    if (g.error) {
      if (g.error->code.rfind("dict.", 0) != 0 || !isPublicCode(g.error->code)) return datapack::ErrInvalid;
      // The message must be exactly the one derived from the code, which keeps internal details
      // such as paths out of the page's errors.
      if (g.error->message != apperr::Parse(publicError(g.error->code)).Message) return datapack::ErrInvalid;
    }
    // Fresh for each group, so entry IDs need to be unique within their group, not across the
    // result.
    std::set<std::string> entryIds;
    for (const auto& e : g.entries) {
      if (!validDictID(e.entryId) || !entryIds.insert(e.entryId).second) return datapack::ErrInvalid;
      if (!utf8Within(e.headword, kDictHeadwordBytes) || !utf8Within(e.attribution, kAttributionBytes)) {
        return datapack::ErrInvalid;
      }
      if (e.resources.size() > kMaxResources || e.relatedHeadwords.size() > kMaxRelated) return datapack::ErrLimit;
      for (const auto& rel : e.relatedHeadwords) {
        if (!utf8Within(rel, kDictHeadwordBytes)) return datapack::ErrInvalid;
      }
      if (e.document) {
        if (Error err = checkDocument(*e.document, false)) return err;
      }
      if (e.html) {
        if (Error err = checkDocument(*e.html, true)) return err;
      }
      std::set<std::string> resourceIds;
      for (const auto& r : e.resources) {
        if (Error err = checkResource(r, resourceIds, imageBytes)) return err;
      }
      // A cut must be visible further up. The same rule between group and result follows after
      // this loop.
      if (e.truncated && !g.truncated) return datapack::ErrInvalid;
      text += textCost(e);
      // Added here because textCost leaves HTML out; plain text and HTML share the one limit.
      if (e.html) text += static_cast<int64_t>(e.html->content.size());
    }
    if (text > kDictTextBytes) return datapack::ErrLimit;
  }
  for (const auto& g : result.groups) {
    if (g.truncated && !result.truncated) return datapack::ErrInvalid;
  }
  for (const auto& s : result.suggestions) {
    // A suggestion must point at a dictionary present in the groups, and at the same install, so
    // the page can tie it to a title and version it already has.
    auto it = std::find_if(result.groups.begin(), result.groups.end(),
                           [&](const DictLookupGroup& g) { return g.dictionaryId == s.dictionaryId; });
    if (it == result.groups.end() || it->installId != s.installId || !validDictID(s.installId)) {
      return datapack::ErrInvalid;
    }
    if (!utf8Within(s.headword, kDictHeadwordBytes)) return datapack::ErrInvalid;
    if (s.reason != "inflection" && s.reason != "synonym" && s.reason != "link") return datapack::ErrInvalid;
  }
  // Done last, on the structure as checked. The text sum covers neither image data nor the growth
  // from JSON escapes, so the encoded size has a limit of its own.
  auto encoded = json::write(toJSON(result));
  if (!encoded) return datapack::ErrInvalid;
  if (static_cast<int64_t>(encoded->size()) > kDictJSONBytes) return datapack::ErrLimit;
  return {};
}

// Writes every key even when there is no value: null for a missing html, document, image data or
// error, and [] for empty lists. The page can read them without testing for presence. A new field
// also adds to the size that validateDictResult measures.
json::Value toJSON(const DictLookupResult& r) {
  json::Value v = json::Value::object();
  v["query"] = r.query;
  v["normalizedQuery"] = r.normalizedQuery;
  v["lookupNormalizationVersion"] = r.lookupNormalizationVersion;
  json::Value groups = json::Value::array();
  for (const auto& g : r.groups) {
    json::Value gv = json::Value::object();
    gv["dictionaryId"] = g.dictionaryId;
    gv["installId"] = g.installId;
    gv["dictionaryVersion"] = g.dictionaryVersion;
    gv["title"] = g.title;
    gv["rightsStatus"] = g.rightsStatus;
    gv["signatureStatus"] = g.signatureStatus;
    json::Value entries = json::Value::array();
    for (const auto& e : g.entries) {
      json::Value ev = json::Value::object();
      ev["html"] = documentJSON(e.html);
      ev["entryId"] = e.entryId;
      ev["headword"] = e.headword;
      ev["document"] = documentJSON(e.document);
      json::Value res = json::Value::array();
      for (const auto& x : e.resources) {
        json::Value rv = json::Value::object();
        rv["id"] = x.id;
        rv["mime"] = x.mime;
        rv["dataBase64"] = x.dataBase64 ? json::Value(*x.dataBase64) : json::Value(nullptr);
        rv["width"] = x.width;
        rv["height"] = x.height;
        res.push_back(std::move(rv));
      }
      ev["resources"] = std::move(res);
      // Writes the empty case out as an array, so that the type stays the same with and without
      // related words.
      ev["relatedHeadwords"] = e.relatedHeadwords.empty() ? json::Value::array() : json::Value(e.relatedHeadwords);
      ev["attribution"] = e.attribution;
      ev["truncated"] = e.truncated;
      entries.push_back(std::move(ev));
    }
    gv["entries"] = std::move(entries);
    gv["truncated"] = g.truncated;
    if (g.error) {
      gv["error"] = json::Value{{"code", g.error->code}, {"message", g.error->message}};
    } else {
      gv["error"] = nullptr;
    }
    groups.push_back(std::move(gv));
  }
  v["groups"] = std::move(groups);
  json::Value suggestions = json::Value::array();
  for (const auto& s : r.suggestions) {
    suggestions.push_back(json::Value{
        {"dictionaryId", s.dictionaryId}, {"installId", s.installId}, {"headword", s.headword}, {"reason", s.reason}});
  }
  v["suggestions"] = std::move(suggestions);
  v["truncated"] = r.truncated;
  return v;
}

}  // namespace dovira::service
