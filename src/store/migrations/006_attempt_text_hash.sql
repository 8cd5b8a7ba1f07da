ALTER TABLE attempt ADD COLUMN segment_text_hash TEXT
-- statement
ALTER TABLE attempt ADD COLUMN segment_text_hash_version INTEGER CHECK (
  (segment_text_hash IS NULL AND segment_text_hash_version IS NULL)
  OR (segment_text_hash IS NOT NULL
      AND segment_text_hash_version IS 1
      AND length(segment_text_hash) = 64
      AND segment_text_hash NOT GLOB '*[^0-9a-f]*')
)
