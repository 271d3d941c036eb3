-- Cloud schema, version 4: every session that ends (logout, a password change, a reused refresh
-- token, a removed account) is noted with the time, so that access tokens issued for it are
-- refused until they would have expired anyway. The server prunes notes older than that.
CREATE TABLE auth.ended_sessions (
  id bigserial PRIMARY KEY,
  session_id uuid NOT NULL,
  ended_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ended_sessions_ended_at ON auth.ended_sessions (ended_at);
REVOKE ALL ON auth.ended_sessions FROM PUBLIC;

CREATE FUNCTION auth.note_ended_session() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO auth.ended_sessions (session_id) VALUES (OLD.id);
  RETURN NULL;
END $$;
CREATE TRIGGER note_ended AFTER DELETE ON auth.sessions FOR EACH ROW EXECUTE FUNCTION auth.note_ended_session();
