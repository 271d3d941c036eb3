ALTER TABLE procedure_overrides ADD COLUMN fluoroscopy TEXT DEFAULT '';
