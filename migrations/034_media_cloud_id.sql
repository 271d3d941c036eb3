-- Id of a media row that came from the cloud under a non-integer id.
ALTER TABLE media ADD COLUMN cloud_id TEXT;
CREATE INDEX IF NOT EXISTS idx_media_cloud_id ON media(cloud_id);
