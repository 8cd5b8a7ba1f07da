// Cached AI explanations: one row per request key, written and read whole. The store gives the
// entries no meaning: the key, the provider identity and whether a stored entry is a hit are
// the caller's (entries never expire here).
#pragma once

#include <cstdint>
#include <string>

#include "store/db.h"
#include "store/rows.h"

namespace dovira::store {

struct AICache {
  std::string Key;
  std::string Provider;  // the caller's identity of the provider configuration; may be empty
  std::string Result;    // raw JSON text
  int64_t CreatedAt = 0;

  friend bool operator==(const AICache&, const AICache&) = default;
};

// Writes the entry, replacing provider, result and time of an entry with the same key. An empty
// key or a result that is not JSON: ErrInvalidAICache, nothing written.
Error PutAICache(const Context& ctx, Store& s, const AICache& entry);
// The entry with exactly that key (case matters), or ErrNotFound. A stored result that is not
// JSON fails with the row reader's invalid-JSON error.
Result<AICache> GetAICache(const Context& ctx, Store& s, const std::string& key);
// ErrNotFound when there was no such entry.
Error DeleteAICache(const Context& ctx, Store& s, const std::string& key);

namespace detail {
// Reads the columns key, provider, result, created_at.
AICache decodeCache(Row& r);
}  // namespace detail

}  // namespace dovira::store
