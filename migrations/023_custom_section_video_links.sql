ALTER TABLE custom_sections ADD COLUMN video_links TEXT NOT NULL DEFAULT '[]';
