-- Object key of the uploaded copy in the cloud bucket.
ALTER TABLE media ADD COLUMN storage_path TEXT;
