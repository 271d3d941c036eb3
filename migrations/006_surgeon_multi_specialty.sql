-- A surgeon may belong to several specialties; the specialty given at creation becomes the first link.

CREATE TABLE IF NOT EXISTS surgeon_subspecialties (
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id) ON DELETE CASCADE,
  subspecialty_id TEXT NOT NULL REFERENCES subspecialties(id) ON DELETE CASCADE,
  PRIMARY KEY (surgeon_id, subspecialty_id)
);

INSERT OR IGNORE INTO surgeon_subspecialties (surgeon_id, subspecialty_id)
  SELECT id, subspecialty_id FROM surgeons WHERE subspecialty_id IS NOT NULL;
