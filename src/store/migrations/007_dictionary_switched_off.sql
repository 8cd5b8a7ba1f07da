ALTER TABLE dictionary_registration ADD COLUMN switched_off INTEGER NOT NULL DEFAULT 0 CHECK (switched_off IN (0, 1))
-- statement
UPDATE dictionary_registration SET switched_off = 1
WHERE enabled = 0
  AND active_install_id IN (SELECT id FROM dictionary_install WHERE availability = 'available')
