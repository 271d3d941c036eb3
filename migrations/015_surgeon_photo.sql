-- Local file of the surgeon's photo.
ALTER TABLE surgeons ADD COLUMN photo_path TEXT DEFAULT '';
