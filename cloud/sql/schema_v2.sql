-- Cloud schema, version 2: shared card links behind the card-share function. Only the server
-- reads these tables; tokens are kept as SHA-256 hashes.
CREATE TABLE bc.share_links (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  slug text NOT NULL UNIQUE,
  token_hash text NOT NULL UNIQUE,
  owner_id text NOT NULL,
  bundle text NOT NULL,
  procedure_name text NOT NULL DEFAULT '',
  surgeon_name text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL DEFAULT now() + interval '30 days',
  revoked_at timestamptz,
  views integer NOT NULL DEFAULT 0,
  saves integer NOT NULL DEFAULT 0
);
CREATE INDEX share_links_owner ON bc.share_links (owner_id, created_at);
CREATE TABLE bc.share_saves (
  link_id text NOT NULL REFERENCES bc.share_links(id) ON DELETE CASCADE,
  user_id text NOT NULL,
  saved_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (link_id, user_id)
);
