/*
 * Builds a message catalog from JSON text and formats its messages through ICU. Parse returns at
 * the first broken rule, so a half-filled catalog never reaches the caller. It compiles each
 * pattern only to learn whether ICU accepts it and keeps the text, not the formatter. Format looks
 * that text up, compiles it again with the same helper and locale, and passes the arguments to ICU
 * as two parallel arrays.
 */
#include "locales/catalog.h"

#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/parseerr.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <set>

#include <nlohmann/json.hpp>

namespace dovira::locales {
namespace {

// Compares ASCII ranges directly, so the C locale has no influence and bytes of multi-byte UTF-8
// characters are refused. "a1B" passes, "Abc" fails on its first character and "a-b" fails in the
// loop.
bool lowerCamel(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<icu::MessageFormat>> compile(std::string_view key, std::string_view pattern,
                                                    const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  auto fmt = std::make_unique<icu::MessageFormat>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      icu::Locale(locale.c_str()), where, status);
  // ICU reports a bad pattern through status and does not throw, so the formatter must not be used
  // before this check. The offset counts UTF-16 units of the converted pattern, not UTF-8 bytes.
  if (U_FAILURE(status)) {
    return newError("locales: message \"" + std::string(key) + "\" does not parse at offset " +
                    std::to_string(where.offset) + ": " + u_errorName(status));
  }
  return fmt;
}

}  // namespace

Result<Catalog> Catalog::Parse(std::string_view locale, std::string_view json) {
  using nlohmann::ordered_json;
  // nlohmann keeps the last of two equal keys; a catalog with a repeated key is a mistake in
  // the file, so the keys of every object are tracked while parsing.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto track = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    switch (event) {
      case ordered_json::parse_event_t::object_start:
        // One set per open object: "description" may occur in many descriptions, but only once
        // inside each of them.
        seen.emplace_back();
        break;
      case ordered_json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case ordered_json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value. The callback cannot end the parse with an error, so a repeated
    // key is remembered and reported afterwards.
    return true;
  };
  ordered_json doc;
  try {
    doc = ordered_json::parse(json.begin(), json.end(), track);
  } catch (const ordered_json::exception& e) {
    return newError(std::string("locales: catalog is not valid JSON: ") + e.what());
  }
  if (!duplicate.empty()) return newError("locales: catalog repeats the key \"" + duplicate + "\"");
  if (!doc.is_object()) return newError("locales: catalog is not a JSON object");

  Catalog cat;
  cat.locale_ = std::string(locale);
  cat.source_ = std::string(json);
  // Descriptions are checked after the loop because one may stand before the message it describes.
  std::vector<std::string> described;
  bool haveLocale = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const ordered_json& value = it.value();
    if (key == "@@locale") {
      if (!value.is_string() || value.get<std::string>() != locale) {
        return newError("locales: catalog locale is not \"" + std::string(locale) + "\"");
      }
      haveLocale = true;
    } else if (!key.empty() && key[0] == '@') {
      // The contains test must precede value["description"]: on a const object, nlohmann leaves []
      // with an absent key undefined.
      if (!value.is_object() || value.size() != 1 || !value.contains("description") ||
          !value["description"].is_string()) {
        return newError("locales: description \"" + key + "\" is not an object with one text \"description\"");
      }
      described.push_back(key.substr(1));
    } else {
      // An empty key also ends up here and is refused by lowerCamel.
      if (!lowerCamel(key)) return newError("locales: message key \"" + key + "\" is not lower camel case");
      if (!value.is_string()) return newError("locales: message \"" + key + "\" is not a text");
      std::string pattern = value.get<std::string>();
      // Needs cat.locale_ to be set already. The compiled formatter is dropped at the end of this
      // branch.
      auto compiled = compile(key, pattern, cat.locale_);
      if (!compiled) return compiled.error();
      cat.order_.push_back(key);
      cat.messages_.emplace(key, std::move(pattern));
    }
  }
  if (!haveLocale) return newError("locales: catalog has no \"@@locale\"");
  // A bare "@" leaves an empty name here, which is no message key, so it is refused too.
  for (const std::string& key : described) {
    if (!cat.has(key)) return newError("locales: description \"@" + key + "\" names no message");
  }
  return cat;
}

// The view points into the catalog's own map and must not outlive it. An empty view can also mean
// a message with an empty pattern; has() tells the two apart.
std::string_view Catalog::pattern(std::string_view key) const {
  auto it = messages_.find(key);
  return it == messages_.end() ? std::string_view() : std::string_view(it->second);
}

Result<std::string> Catalog::Format(std::string_view key, std::span<const Arg> args) const {
  auto it = messages_.find(key);
  if (it == messages_.end()) return newError("locales: no message \"" + std::string(key) + "\"");
  // A fresh formatter per call: ICU formatters build sub-formatters lazily and are not meant
  // to be shared between threads.
  auto fmt = compile(key, it->second, locale_);
  if (!fmt) return fmt.error();
  // names[i] belongs to values[i], so each pass of the loop must append to both.
  std::vector<icu::UnicodeString> names;
  std::vector<icu::Formattable> values;
  names.reserve(args.size());
  values.reserve(args.size());
  for (const Arg& a : args) {
    names.push_back(icu::UnicodeString::fromUTF8(a.name));
    if (const auto* i = std::get_if<int64_t>(&a.value)) {
      values.emplace_back(static_cast<int64_t>(*i));
    } else if (const auto* d = std::get_if<double>(&a.value)) {
      values.emplace_back(*d);
    } else {
      values.emplace_back(icu::UnicodeString::fromUTF8(std::get<std::string>(a.value)));
    }
  }
  // Must start as success: ICU functions return without doing their work when the status passed in
  // is already a failure.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  (*fmt)->format(names.data(), values.data(), static_cast<int32_t>(args.size()), out, status);
  if (U_FAILURE(status)) {
    return newError("locales: message \"" + std::string(key) + "\" could not be formatted: " + u_errorName(status));
  }
  // toUTF8String appends to its target, so text has to start empty.
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace dovira::locales
