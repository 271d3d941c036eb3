-- Object key of the surgeon's photo in the cloud bucket.
ALTER TABLE surgeons ADD COLUMN photo_storage_path TEXT DEFAULT '';
