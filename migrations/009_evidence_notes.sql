ALTER TABLE procedure_shared ADD COLUMN evidence_notes TEXT DEFAULT '';
