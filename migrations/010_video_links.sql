-- JSON list of {id, url, title}.
ALTER TABLE procedure_shared ADD COLUMN video_links TEXT DEFAULT '[]';
