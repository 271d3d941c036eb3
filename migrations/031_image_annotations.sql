-- The saved planning overlay of one picture.
CREATE TABLE IF NOT EXISTS image_annotations (
  media_id INTEGER PRIMARY KEY,
  layer_data TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT DEFAULT (datetime('now'))
);
