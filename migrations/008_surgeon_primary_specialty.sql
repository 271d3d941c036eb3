-- The specialty a surgeon is listed under first.
ALTER TABLE surgeons ADD COLUMN primary_specialty_id TEXT REFERENCES subspecialties(id);
