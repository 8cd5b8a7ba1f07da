CREATE TABLE source (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  external_id TEXT,
  title TEXT NOT NULL,
  channel TEXT,
  duration_ms INTEGER NOT NULL,
  language TEXT NOT NULL DEFAULT 'en',
  audio_path TEXT NOT NULL,
  audio_format TEXT NOT NULL,
  video_path TEXT,
  thumb_path TEXT,
  transcript_origin TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
)
-- statement
CREATE TABLE segment (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES source(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  words TEXT,
  difficulty REAL,
  manual INTEGER NOT NULL DEFAULT 0,
  UNIQUE (source_id, idx)
)
-- statement
CREATE TABLE attempt (
  id TEXT PRIMARY KEY,
  segment_id TEXT NOT NULL REFERENCES segment(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES daily_session(id),
  mode TEXT NOT NULL,
  input TEXT NOT NULL,
  accuracy REAL NOT NULL,
  replays INTEGER NOT NULL,
  hints_used INTEGER NOT NULL,
  rate REAL NOT NULL,
  duration_ms INTEGER NOT NULL,
  suggested_grade INTEGER NOT NULL,
  final_grade INTEGER NOT NULL,
  created_at INTEGER NOT NULL
)
-- statement
CREATE TABLE mistake (
  id TEXT PRIMARY KEY,
  attempt_id TEXT NOT NULL REFERENCES attempt(id) ON DELETE CASCADE,
  pos INTEGER NOT NULL,
  expected TEXT,
  got TEXT,
  type TEXT NOT NULL
)
-- statement
CREATE TABLE review_state (
  segment_id TEXT PRIMARY KEY REFERENCES segment(id) ON DELETE CASCADE,
  due_at INTEGER NOT NULL,
  stability REAL NOT NULL,
  difficulty REAL NOT NULL,
  reps INTEGER NOT NULL,
  lapses INTEGER NOT NULL,
  state TEXT NOT NULL,
  last_review_at INTEGER
)
-- statement
CREATE TABLE word_stat (
  word TEXT PRIMARY KEY,
  errors INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0,
  last_error_at INTEGER
)
-- statement
CREATE TABLE ai_cache (
  key TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  result TEXT NOT NULL,
  created_at INTEGER NOT NULL
)
-- statement
CREATE TABLE daily_session (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL UNIQUE,
  planned_review INTEGER NOT NULL,
  planned_new INTEGER NOT NULL,
  completed INTEGER NOT NULL DEFAULT 0,
  draft TEXT,
  started_at INTEGER,
  finished_at INTEGER
)
-- statement
CREATE INDEX idx_review_due ON review_state(due_at)
-- statement
CREATE INDEX idx_attempt_segment ON attempt(segment_id, created_at)
-- statement
CREATE INDEX idx_mistake_type ON mistake(type)
