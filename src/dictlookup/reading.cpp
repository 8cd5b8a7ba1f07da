/*
 * Turns one word into sanitised definitions from whichever MDX or StarDict reader is loaded. A
 * format-specific step gathers raw entries, which are then cut to size, run through the sanitiser
 * and charged against the caller's HTML budget. Images are fetched through a callback that asks
 * the MDD parts first and the package files second. StarDict gets one pass per case key until one
 * answers, whereas MDX receives its case keys in a single call. A word that is not found is an
 * empty result, not an error.
 */
#include "dictlookup/reading.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/html_entities.h"
#include "base/utf8.h"
#include "datapack/datapack.h"

namespace dovira::dictlookup {

namespace {

// Stops a StarDict index walk once enough entries are found; never leaves this file.
const Error ErrResultLimit = newError("dictionary.result_limit");

void appendCodePoint(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, bad);
  if (!bad) out.append(buf, static_cast<size_t>(n));
}

// Maps every code point with `f`; bytes that are no character stay as they are.
template <class F>
std::string mapCodePoints(std::string_view s, F f, bool firstOnly) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  bool first = true;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT moves i past the ill-formed bytes and yields a negative value, so start to i is
    // exactly the stretch to copy unchanged.
    if (c < 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (first || !firstOnly) {
      appendCodePoint(out, f(c));
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    first = false;
  }
  return out;
}

Error formatOf(const Readers& r, const Error& err) {
  return r.formatError ? r.formatError(err) : mapError(err);
}

struct rawDefinition {
  std::string key;
  std::string text;
  bool hasHTML = false;
};

Result<Definitions> readMDX(const Context& ctx, const Readers& r, const Query& q, std::vector<rawDefinition>& raws) {
  Definitions d;
  auto res = r.mdx->LookupCandidates(ctx, caseKeys(q.Text), q.Limit);
  if (!res) {
    if (is(res.error(), mdx::ErrNotFound)) return d;
    return formatOf(r, res.error());
  }
  for (const auto& rec : res->Records) {
    auto text = textRecord(rec);
    if (!text) return text.error();
    raws.push_back({rec.Key, std::move(*text), true});
  }
  d.more = res->More;
  return d;
}

// Collects entry indexes from the synonym list and from the index itself into one ordered map,
// then reads the data of at most q.Limit of them. The map's key drops an entry reached both ways.
Result<Definitions> readStarDict(const Context& ctx, const Readers& r, const Query& q,
                                 std::vector<rawDefinition>& raws) {
  Definitions d;
  std::set<uint64_t> synonyms;
  Error err = r.star->FindSynonyms(ctx, q.Text, [&](const stardict::Synonym& s) -> Error {
    // The set may grow to Limit + 1 indexes: with Limit 2 a third is still stored. Any later
    // callback sets more, rightly even for a repeated index, since three distinct entries already
    // exceed the limit.
    if (synonyms.size() > static_cast<size_t>(q.Limit)) {
      d.more = true;
    } else {
      synonyms.insert(s.Index);
    }
    return {};
  });
  if (err) return formatOf(r, err);

  // The entries of the word itself and those its synonyms name, in index order: the first
  // Limit + 1 of the union are among the word's first Limit + 1 entries and the synonyms' ones.
  std::map<uint64_t, stardict::Headword> matches;
  size_t direct = 0;
  err = r.star->Find(ctx, q.Text, [&](const stardict::Headword& h) -> Error {
    matches.emplace(h.Index, h);
    // Stores before counting, so with Limit 2 the third entry is in the map when the walk stops,
    // and the loop over the matches can see that there is a surplus.
    return ++direct > static_cast<size_t>(q.Limit) ? ErrResultLimit : Error{};
  });
  if (err && !is(err, ErrResultLimit)) return formatOf(r, err);
  for (uint64_t index : synonyms) {
    if (matches.count(index)) continue;
    auto h = r.star->Entry(ctx, index);
    if (!h) return formatOf(r, h.error());
    matches.emplace(index, std::move(*h));
  }
  std::vector<stardict::Headword> found;
  for (auto& [index, h] : matches) {
    if (found.size() >= static_cast<size_t>(q.Limit)) {
      d.more = true;
      break;
    }
    found.push_back(std::move(h));
  }

  for (const auto& h : found) {
    auto fields = r.star->Read(ctx, h);
    if (!fields) return formatOf(r, fields.error());
    rawDefinition raw{q.Text, {}, false};
    for (const auto& f : *fields) {
      if (f.Type == 'h') {
        raw.text += f.Data;
        raw.hasHTML = true;
      } else {
        // The joined text goes to the sanitiser as markup, so a plain field must be escaped and
        // given its own paragraph.
        raw.text += "<p>";
        raw.text += html::escaped(f.Data);
        raw.text += "</p>";
      }
    }
    raws.push_back(std::move(raw));
  }
  return d;
}

}  // namespace

Error mapError(const Error& err) {
  if (!err) return {};
  if (as<datapack::CodeError>(err)) return err;
  if (is(err, ErrCanceled)) return datapack::ErrCancelled;
  if (is(err, ErrDeadlineExceeded)) return datapack::ErrTimedOut;
  return datapack::ErrIO;
}

std::vector<std::string> caseKeys(std::string_view text) {
  // The exact spelling comes first, so lookupDefinitions, which stops at the first key that
  // answers, prefers it.
  std::vector<std::string> keys{std::string(text)};
  std::string lower = mapCodePoints(text, [](UChar32 c) { return u_tolower(c); }, false);
  if (lower != text) {
    keys.push_back(std::move(lower));
    return keys;
  }
  std::string upperFirst = mapCodePoints(text, [](UChar32 c) { return u_toupper(c); }, true);
  if (upperFirst != text) keys.push_back(std::move(upperFirst));
  return keys;
}

Result<std::string> textRecord(const mdx::Record& rec) {
  std::string text;
  if (rec.Encoding == "UTF-16LE") {
    const std::string& d = rec.Data;
    if (d.size() % 2 != 0) return datapack::ErrUnsupportedEncoding;
    // Two input bytes become at most three in UTF-8, and a four-byte surrogate pair becomes four,
    // so half as much again is enough.
    text.reserve(d.size() + d.size() / 2);
    size_t units = d.size() / 2;
    // Goes through uint8_t so that bytes from 0x80 up are not sign-extended, and builds the unit
    // low byte first whatever the host's byte order.
    auto unit = [&](size_t i) {
      return static_cast<UChar>(static_cast<uint8_t>(d[2 * i]) | (static_cast<uint8_t>(d[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < units; ++i) {
      UChar32 c = unit(i);
      if (U16_IS_LEAD(c)) {
        if (i + 1 >= units || !U16_IS_TRAIL(unit(i + 1))) return datapack::ErrUnsupportedEncoding;
        // The units D83D and DE00 combine to U+1F600; the extra step of i then skips the trail
        // unit, which would otherwise be rejected as a lone one.
        c = U16_GET_SUPPLEMENTARY(c, unit(i + 1));
        ++i;
      } else if (U16_IS_TRAIL(c)) {
        return datapack::ErrUnsupportedEncoding;
      }
      appendCodePoint(text, c);
    }
  } else {
    text = rec.Data;
  }
  if (!validUtf8(text)) return datapack::ErrUnsupportedEncoding;
  // A mark decoded from UTF-16 has become the same three bytes by now, so one check serves both
  // encodings.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string boundedDefinition(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (static_cast<uint64_t>(limit) >= text.size()) return std::string(text);
  size_t cut = static_cast<size_t>(limit);
  // Back off over continuation bytes so that the character the cut falls into is left out.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

Result<std::string> imageResource(const Context& ctx, const Readers& r, const std::string& key) {
  if (r.resources) {
    // MDD keys start with a backslash and use it as separator: pics/b.png is asked for as
    // \pics\b.png.
    std::string mddKey = "\\" + key;
    for (char& c : mddKey) {
      if (c == '/') c = '\\';
    }
    auto got = r.resources->Resource(ctx, mddKey);
    if (got) return got;
    if (!is(got.error(), mdx::ErrNotFound)) return formatOf(r, got.error());
  }

  std::string path = key;
  if (!r.manifest.Entrypoints.empty()) {
    // With the entry point payload/x.mdx the key pics/b.png becomes payload/pics/b.png; an entry
    // point without a slash leaves the key as it is.
    const std::string& ep = r.manifest.Entrypoints.front();
    auto slash = ep.rfind('/');
    if (slash != std::string::npos) path = ep.substr(0, slash) + "/" + key;
  }
  const datapack::File* file = nullptr;
  if (r.manifest.Files) {
    for (const auto& f : *r.manifest.Files) {
      // A plain string comparison with the manifest, so a path containing .. is not resolved and
      // matches only if listed that way. The size here is the declared one.
      if (f.Path == path && f.Role == "resource" && f.SizeBytes <= kPackageImageBytes) {
        file = &f;
        break;
      }
    }
  }
  if (!file || !r.openFile) return makeError<fs::PathError>("open", path, ENOENT);
  if (Error e = ctx.err()) return e;
  auto fd = r.openFile(file->Path);
  if (!fd) return fd.error();

  std::string bytes;
  // One byte more than the limit lets an oversized file show itself: the declared size is not
  // relied on, and filling the extra byte means ErrLimit.
  bytes.resize(static_cast<size_t>(kPackageImageBytes + 1));
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError<fs::PathError>("read", file->Path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (Error e = ctx.err()) return e;
  }
  if (have > static_cast<size_t>(kPackageImageBytes)) return datapack::ErrLimit;
  bytes.resize(have);
  if (Error e = ctx.err()) return e;
  return bytes;
}

Result<Definitions> lookupDefinitionsExact(const Context& ctx, const Readers& r, int64_t& htmlBudget,
                                           const Query& q) {
  std::vector<rawDefinition> raws;
  Result<Definitions> read = Definitions{};
  if (r.mdx) {
    read = readMDX(ctx, r, q, raws);
  } else if (r.star) {
    read = readStarDict(ctx, r, q, raws);
  }
  if (!read) return read;
  Definitions out = std::move(*read);

  dictsanitize::FetchFunc fetch = [&r](const Context& c, const std::string& key) { return imageResource(c, r, key); };
  for (auto& raw : raws) {
    if (Error e = ctx.err()) return mapError(e);
    bool cut = false;
    if (static_cast<int64_t>(raw.text.size()) > kDefinitionBytes) {
      raw.text = boundedDefinition(raw.text, kDefinitionBytes);
      cut = true;
    }
    auto doc = dictsanitize::Sanitize(ctx, raw.text, fetch);
    if (!doc) {
      if (is(doc.error(), dictsanitize::ErrLimit)) return datapack::ErrLimit;
      return mapError(doc.error());
    }
    if (Error e = ctx.err()) return mapError(e);
    // An entry that does not fit loses its HTML but not its text, and smaller later ones may still
    // fit: with 100 left, sizes 80, 50 and 15 keep the first and third and leave 5.
    if (raw.hasHTML && htmlBudget >= static_cast<int64_t>(doc->HTML.size())) {
      htmlBudget -= static_cast<int64_t>(doc->HTML.size());
    } else {
      doc->HTML.clear();
    }
    if (cut) doc->Truncated = true;
    if (doc->Truncated) out.more = true;
    out.list.push_back({raw.key, std::move(*doc)});
  }
  return out;
}

Result<Definitions> lookupDefinitions(const Context& ctx, const Readers& r, int64_t& htmlBudget, const Query& q) {
  if (r.mdx) return lookupDefinitionsExact(ctx, r, htmlBudget, q);
  if (!r.star) return Definitions{};
  for (const auto& key : caseKeys(q.Text)) {
    Query one = q;
    one.Text = key;
    auto got = lookupDefinitionsExact(ctx, r, htmlBudget, one);
    // The next key is tried only after an empty list, so earlier keys have used none of the
    // budget.
    if (!got || got->more || !got->list.empty()) return got;
  }
  return Definitions{};
}

}  // namespace dovira::dictlookup
