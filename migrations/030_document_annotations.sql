-- Highlights and notes on PDF and Word documents.

CREATE TABLE IF NOT EXISTS document_annotations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  media_id INTEGER NOT NULL,
  type TEXT NOT NULL,
  page INTEGER,
  anchor TEXT NOT NULL,
  color TEXT DEFAULT '#fde047',
  text TEXT DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_document_annotations_media ON document_annotations(media_id);
