-- The notebook: sections holding pages of rich text (the editor's document JSON).

CREATE TABLE IF NOT EXISTS note_sections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT 'New Section',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS note_pages (
  id TEXT PRIMARY KEY,
  section_id TEXT NOT NULL REFERENCES note_sections(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT 'Untitled Page',
  content TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
