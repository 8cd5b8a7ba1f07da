// The migration history this build writes into every learning database, as "schema_migration"
// records it: version, file name and checksum. Readers that must refuse a database of another
// history (the read-only export) compare against this instead of keeping their own copy.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dovira::store {

// The schema version (the database's user_version) after every embedded migration.
inline constexpr int kSchemaVersion = 7;

struct MigrationRecord {
  int version = 0;
  std::string name;      // "001_initial.sql"
  std::string checksum;  // 64 lower-case hexadecimal digits
};

// The embedded migrations in version order.
Result<std::vector<MigrationRecord>> BuiltinMigrationHistory();

}  // namespace dovira::store
