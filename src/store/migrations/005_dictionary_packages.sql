CREATE TABLE dictionary_registration (
  id TEXT PRIMARY KEY NOT NULL,
  publisher_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  active_install_id TEXT REFERENCES dictionary_install(id) ON DELETE SET NULL,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  sort_rank INTEGER NOT NULL CHECK (sort_rank >= 0),
  created_at INTEGER NOT NULL,
  UNIQUE (publisher_id, package_id),
  CHECK (enabled = 0 OR active_install_id IS NOT NULL)
)
-- statement
CREATE TABLE dictionary_install (
  id TEXT PRIMARY KEY NOT NULL,
  dictionary_id TEXT NOT NULL REFERENCES dictionary_registration(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  release INTEGER NOT NULL CHECK (release BETWEEN 1 AND 2147483647),
  manifest_sha256 TEXT NOT NULL CHECK (length(manifest_sha256) = 64),
  payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64),
  input_sha256 TEXT NOT NULL CHECK (length(input_sha256) = 64),
  format TEXT NOT NULL CHECK (format IN ('ecdict-csv', 'stardict', 'mdx')),
  import_kind TEXT NOT NULL CHECK (import_kind IN ('package', 'native')),
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) BETWEEN 1 AND 512),
  publisher_label TEXT CHECK (length(CAST(publisher_label AS BLOB)) <= 512),
  source_language TEXT NOT NULL CHECK (length(source_language) BETWEEN 2 AND 63),
  target_languages_json TEXT NOT NULL CHECK (length(CAST(target_languages_json AS BLOB)) <= 2048),
  rights_status TEXT NOT NULL CHECK (rights_status IN ('unknown', 'unverified', 'reviewed')),
  rights_evidence_id TEXT,
  signature_status TEXT NOT NULL CHECK (signature_status IN ('unsigned', 'verified')),
  signature_key_id TEXT,
  availability TEXT NOT NULL CHECK (availability IN ('prepared', 'available', 'reimport_required', 'retired')),
  parser_version INTEGER NOT NULL CHECK (parser_version = 1),
  normalization_version INTEGER NOT NULL CHECK (normalization_version = 1),
  index_version INTEGER NOT NULL CHECK (index_version = 1),
  index_sha256 TEXT CHECK (length(index_sha256) = 64),
  installed_bytes INTEGER NOT NULL CHECK (installed_bytes BETWEEN 0 AND 9007199254740991),
  entry_count INTEGER NOT NULL CHECK (entry_count BETWEEN 0 AND 9007199254740991),
  created_at INTEGER NOT NULL,
  UNIQUE (dictionary_id, version),
  UNIQUE (dictionary_id, release),
  CHECK (rights_status <> 'reviewed' OR (rights_evidence_id IS NOT NULL AND rights_evidence_id <> '')),
  CHECK (signature_status <> 'verified' OR (signature_key_id IS NOT NULL AND signature_key_id <> '')),
  CHECK (availability <> 'available' OR index_sha256 IS NOT NULL)
)
-- statement
CREATE TABLE dictionary_job (
  id TEXT PRIMARY KEY NOT NULL,
  dictionary_id TEXT REFERENCES dictionary_registration(id) ON DELETE SET NULL,
  install_id TEXT REFERENCES dictionary_install(id) ON DELETE SET NULL,
  kind TEXT NOT NULL CHECK (kind IN ('import', 'uninstall', 'reconcile')),
  state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'completed', 'failed', 'cancelled')),
  stage TEXT NOT NULL CHECK (stage IN ('validating', 'copying', 'indexing', 'activating', 'retiring', 'cleaning', 'reconciling')),
  completed_units INTEGER NOT NULL CHECK (completed_units >= 0),
  total_units INTEGER CHECK (total_units >= completed_units),
  progress_unit TEXT NOT NULL CHECK (progress_unit IN ('none', 'bytes', 'entries')),
  cancel_requested INTEGER NOT NULL CHECK (cancel_requested IN (0, 1)),
  cleanup_required INTEGER NOT NULL CHECK (cleanup_required IN (0, 1)),
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER,
  CHECK ((state IN ('completed', 'failed', 'cancelled')) = (finished_at IS NOT NULL)),
  CHECK ((state = 'failed') = (error_code IS NOT NULL))
)
-- statement
CREATE INDEX idx_dictionary_order ON dictionary_registration(sort_rank, id)
-- statement
CREATE INDEX idx_dictionary_install_owner ON dictionary_install(dictionary_id, release DESC)
-- statement
CREATE INDEX idx_dictionary_jobs_state ON dictionary_job(state, created_at, id)
-- statement
CREATE TRIGGER dictionary_active_owner_insert BEFORE INSERT ON dictionary_registration
WHEN NEW.active_install_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM dictionary_install WHERE id = NEW.active_install_id AND dictionary_id = NEW.id)
BEGIN
  SELECT RAISE(ABORT, 'dictionary_active_owner');
END
-- statement
CREATE TRIGGER dictionary_active_owner_update BEFORE UPDATE OF active_install_id, enabled ON dictionary_registration
WHEN (NEW.active_install_id IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM dictionary_install WHERE id = NEW.active_install_id AND dictionary_id = NEW.id))
  OR (NEW.enabled = 1
      AND NOT EXISTS (SELECT 1 FROM dictionary_install WHERE id = NEW.active_install_id AND availability = 'available'))
BEGIN
  SELECT RAISE(ABORT, 'dictionary_active_owner');
END
-- statement
CREATE TRIGGER dictionary_install_identity BEFORE UPDATE OF dictionary_id, version, release, manifest_sha256, payload_sha256, input_sha256 ON dictionary_install
WHEN OLD.dictionary_id IS NOT NEW.dictionary_id
  OR OLD.version IS NOT NEW.version
  OR OLD.release IS NOT NEW.release
  OR OLD.manifest_sha256 IS NOT NEW.manifest_sha256
  OR OLD.payload_sha256 IS NOT NEW.payload_sha256
  OR OLD.input_sha256 IS NOT NEW.input_sha256
BEGIN
  SELECT RAISE(ABORT, 'dictionary_immutable_identity');
END
