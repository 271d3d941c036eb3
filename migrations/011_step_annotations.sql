ALTER TABLE procedure_steps ADD COLUMN comment TEXT DEFAULT '';
ALTER TABLE procedure_steps ADD COLUMN is_highlighted INTEGER DEFAULT 0;
