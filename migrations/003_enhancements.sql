-- Per-user settings and the card section a picture belongs to.

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT DEFAULT (datetime('now'))
);

ALTER TABLE media ADD COLUMN context TEXT DEFAULT 'procedure';
