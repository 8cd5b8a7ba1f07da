CREATE INDEX idx_attempt_created ON attempt(created_at)
