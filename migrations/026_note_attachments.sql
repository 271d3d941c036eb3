-- JSON list of the page's attachments.
ALTER TABLE note_pages ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';
