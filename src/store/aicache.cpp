/*
 * Keeps AI results as ai_cache rows found by exact key, checking before a write that the key is
 * set and the result parses, and turning rows back into entries through one decoder.
 */
#include "store/aicache.h"

#include "base/json.h"

namespace dovira::store {

namespace detail {

// Each read takes the next column, so the order here must match the SELECT in GetAICache.
AICache decodeCache(Row& r) {
  AICache c;
  c.Key = r.text();
  c.Provider = r.text();
  c.Result = r.jsonText();
  c.CreatedAt = r.integer();
  return c;
}

}  // namespace detail

Error PutAICache(const Context& ctx, Store& s, const AICache& entry) {
  // The parse is only a check: the text is stored as given, spacing included.
  if (entry.Key.empty() || !json::read(entry.Result)) return ErrInvalidAICache;
  auto r = s.execute(ctx,
                     "INSERT INTO ai_cache(key,provider,result,created_at) VALUES(?,?,?,?) ON CONFLICT(key) DO UPDATE "
                     "SET provider=excluded.provider,result=excluded.result,created_at=excluded.created_at",
                     {entry.Key, entry.Provider, entry.Result, entry.CreatedAt});
  return r ? Error() : r.error();
}

Result<AICache> GetAICache(const Context& ctx, Store& s, const std::string& key) {
  return queryOne(ctx, s, detail::decodeCache, "SELECT key,provider,result,created_at FROM ai_cache WHERE key=?",
                  {key});
}

Error DeleteAICache(const Context& ctx, Store& s, const std::string& key) {
  return s.changeOne(ctx, "DELETE FROM ai_cache WHERE key=?", {key});
}

}  // namespace dovira::store
