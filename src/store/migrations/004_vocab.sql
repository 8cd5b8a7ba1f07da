CREATE TABLE vocab_item (
  id TEXT PRIMARY KEY NOT NULL,
  language TEXT NOT NULL,
  surface TEXT NOT NULL CHECK (length(CAST(surface AS BLOB)) BETWEEN 1 AND 8192),
  lookup_key TEXT NOT NULL CHECK (length(CAST(lookup_key AS BLOB)) BETWEEN 1 AND 8192),
  lookup_normalization_version INTEGER NOT NULL CHECK (lookup_normalization_version = 1),
  note TEXT NOT NULL CHECK (length(CAST(note AS BLOB)) <= 8192),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER,
  UNIQUE (language, lookup_key)
)
-- statement
CREATE TABLE vocab_occurrence (
  id TEXT PRIMARY KEY NOT NULL,
  vocab_id TEXT NOT NULL REFERENCES vocab_item(id) ON DELETE CASCADE,
  segment_id TEXT REFERENCES segment(id) ON DELETE SET NULL,
  source_id TEXT REFERENCES source(id) ON DELETE SET NULL,
  segment_text_hash TEXT NOT NULL CHECK (length(segment_text_hash) = 64),
  segment_text_hash_version INTEGER NOT NULL CHECK (segment_text_hash_version = 1),
  tokenization_version INTEGER NOT NULL CHECK (tokenization_version = 1),
  surface TEXT NOT NULL CHECK (length(CAST(surface AS BLOB)) BETWEEN 1 AND 8192),
  token_start INTEGER NOT NULL CHECK (token_start >= 0),
  token_end INTEGER NOT NULL CHECK (token_end > token_start),
  sentence_snapshot TEXT NOT NULL CHECK (length(CAST(sentence_snapshot AS BLOB)) <= 8388608),
  source_title_snapshot TEXT NOT NULL CHECK (length(CAST(source_title_snapshot AS BLOB)) <= 16384),
  created_at INTEGER NOT NULL,
  stale INTEGER NOT NULL DEFAULT 0 CHECK (stale IN (0, 1)),
  CHECK (stale = 1 OR (segment_id IS NOT NULL AND source_id IS NOT NULL))
)
-- statement
CREATE INDEX idx_vocab_created ON vocab_item(created_at DESC, id DESC)
-- statement
CREATE INDEX idx_vocab_archived_created ON vocab_item(archived_at, created_at DESC, id DESC)
-- statement
CREATE INDEX idx_vocab_occurrence_created ON vocab_occurrence(vocab_id, created_at DESC, id DESC)
-- statement
CREATE INDEX idx_vocab_occurrence_segment ON vocab_occurrence(segment_id)
-- statement
CREATE INDEX idx_vocab_occurrence_source ON vocab_occurrence(source_id)
-- statement
CREATE UNIQUE INDEX idx_vocab_occurrence_active ON vocab_occurrence(vocab_id, segment_id, segment_text_hash, segment_text_hash_version, tokenization_version, token_start, token_end) WHERE stale = 0
-- statement
CREATE TRIGGER vocab_segment_deleted BEFORE DELETE ON segment
BEGIN
  UPDATE vocab_occurrence SET stale = 1 WHERE segment_id = OLD.id;
END
-- statement
CREATE TRIGGER vocab_segment_changed AFTER UPDATE OF text, source_id ON segment
WHEN OLD.text IS NOT NEW.text OR OLD.source_id IS NOT NEW.source_id
BEGIN
  UPDATE vocab_occurrence SET stale = 1 WHERE segment_id = OLD.id;
END
-- statement
CREATE TRIGGER vocab_source_deleted BEFORE DELETE ON source
BEGIN
  UPDATE vocab_occurrence SET stale = 1 WHERE source_id = OLD.id;
END
