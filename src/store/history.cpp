/*
 * Lists the embedded migrations through the parser that `migrate` also uses, so names and
 * checksums are derived the same way in both.
 */
#include "store/history.h"

#include "store/db.h"
#include "store/internal.h"

namespace dovira::store {

Result<std::vector<MigrationRecord>> BuiltinMigrationHistory() {
  DV_ASSIGN_OR_RETURN(auto migrations, detail::readMigrations(builtinMigrations()));
  std::vector<MigrationRecord> out;
  out.reserve(migrations.size());
  for (auto& m : migrations) out.push_back({m.version, std::move(m.name), std::move(m.checksum)});
  return out;
}

}  // namespace dovira::store
