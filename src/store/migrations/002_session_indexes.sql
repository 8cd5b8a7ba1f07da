CREATE INDEX idx_attempt_session ON attempt(session_id, segment_id)
-- statement
CREATE INDEX idx_mistake_attempt ON mistake(attempt_id)
