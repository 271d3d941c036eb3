-- User-made evidence and video sections; media rows may belong to one.

CREATE TABLE IF NOT EXISTS custom_sections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

ALTER TABLE media ADD COLUMN custom_section_id TEXT;
