-- The specialty a surgeon was created under.
ALTER TABLE surgeons ADD COLUMN subspecialty_id TEXT REFERENCES subspecialties(id);
