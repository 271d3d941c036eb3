-- Cloud schema, version 5: workspace ids belong to the server and are never handed out twice; a
-- deleted workspace takes its stored objects with it; the activity log holds only the known
-- entries, of a bounded size, and its owner may clear it; and a member hard-deletes only what they
-- added themselves, while owners and admins may remove anyone's.

-- Ids of deleted workspaces. Kept for good: an id once used is never given to another workspace,
-- so nobody inherits a former workspace's keys. files_cleared is set once the server has removed
-- the folder of its stored bytes.
CREATE TABLE bc.retired_workspaces (
  id text PRIMARY KEY,
  retired_at timestamptz NOT NULL DEFAULT now(),
  files_cleared boolean NOT NULL DEFAULT false
);
REVOKE ALL ON bc.retired_workspaces FROM PUBLIC;

-- A caller's workspace gets a fresh id whatever the body says; the server's own work (seeding)
-- may choose one, but never a retired one. Runs with the caller's rights, so it can tell who asks.
CREATE FUNCTION bc.is_retired_workspace(p_id text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT EXISTS (SELECT 1 FROM bc.retired_workspaces r WHERE r.id = p_id)
$$;
CREATE FUNCTION bc.choose_workspace_id() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF current_user IN ('anon', 'authenticated') OR NEW.id IS NULL THEN
    LOOP
      NEW.id := gen_random_uuid()::text;
      EXIT WHEN NOT bc.is_retired_workspace(NEW.id);
    END LOOP;
  ELSIF bc.is_retired_workspace(NEW.id) THEN
    RAISE EXCEPTION USING ERRCODE = '23505', MESSAGE = 'this workspace id belonged to a deleted workspace';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER choose_id BEFORE INSERT ON public.workspaces FOR EACH ROW EXECUTE FUNCTION bc.choose_workspace_id();

CREATE FUNCTION bc.keep_workspace_id() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.id IS DISTINCT FROM OLD.id THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'a workspace id cannot be changed';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER keep_id BEFORE UPDATE ON public.workspaces FOR EACH ROW EXECUTE FUNCTION bc.keep_workspace_id();

-- Deleting a workspace retires its id and removes its stored objects' rows in the same
-- transaction, so nothing under "ws/<id>/" can be read from then on; the server removes the bytes.
CREATE FUNCTION bc.retire_workspace() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  INSERT INTO bc.retired_workspaces (id) VALUES (OLD.id) ON CONFLICT (id) DO UPDATE SET files_cleared = false;
  DELETE FROM storage.objects WHERE bucket_id = 'bramblecrest-media' AND starts_with(name, 'ws/' || OLD.id || '/');
  RETURN NULL;
END $$;
CREATE TRIGGER retire AFTER DELETE ON public.workspaces FOR EACH ROW EXECUTE FUNCTION bc.retire_workspace();

-- An upload that was under way while its workspace was deleted cannot store its row afterwards.
CREATE FUNCTION bc.refuse_retired_object() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF starts_with(NEW.name, 'ws/') AND bc.is_retired_workspace(split_part(NEW.name, '/', 2)) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'the workspace of this object was deleted';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_retired BEFORE INSERT OR UPDATE ON storage.objects FOR EACH ROW EXECUTE FUNCTION bc.refuse_retired_object();

-- Objects left behind by workspaces deleted before this version are retired the same way.
INSERT INTO bc.retired_workspaces (id)
SELECT DISTINCT split_part(o.name, '/', 2) FROM storage.objects o
WHERE o.bucket_id = 'bramblecrest-media' AND starts_with(o.name, 'ws/') AND split_part(o.name, '/', 2) <> ''
  AND NOT EXISTS (SELECT 1 FROM public.workspaces w WHERE w.id = split_part(o.name, '/', 2))
ON CONFLICT (id) DO NOTHING;
DELETE FROM storage.objects o
WHERE o.bucket_id = 'bramblecrest-media' AND starts_with(o.name, 'ws/')
  AND split_part(o.name, '/', 2) IN (SELECT id FROM bc.retired_workspaces);

-- Whether an account may remove (or overwrite) a stored object: its own keys; in a workspace, an
-- active member the objects they uploaded, an owner or admin anyone's.
CREATE FUNCTION bc.may_remove_object(p_name text, p_owner text, p_uid text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT CASE WHEN split_part(p_name, '/', 1) = 'ws' THEN EXISTS (
           SELECT 1 FROM public.workspace_members m
           WHERE m.workspace_id = split_part(p_name, '/', 2) AND m.user_id = p_uid AND m.status = 'active'
             AND (m.role IN ('owner', 'admin') OR p_owner = p_uid))
         ELSE split_part(p_name, '/', 1) = p_uid END
$$;

-- Activity: only the entries the program writes, of bounded size. A detail is a name, or a name
-- and a count; 4 KB is far above any of those and keeps the dialog's 50 newest rows small.
DELETE FROM public.workspace_activity
WHERE entity NOT IN ('procedure', 'surgeon', 'customSection', 'noteSection', 'specialty', 'member')
   OR action NOT IN ('published', 'deleted', 'approved', 'declined', 'made admin', 'made member', 'removed');
UPDATE public.workspace_activity SET detail = left(detail, 1024) WHERE octet_length(detail) > 4096;
UPDATE public.workspace_activity SET entity_id = left(entity_id, 64) WHERE octet_length(entity_id) > 256;
ALTER TABLE public.workspace_activity
  ADD CONSTRAINT activity_entity CHECK (entity IN ('procedure', 'surgeon', 'customSection', 'noteSection', 'specialty', 'member')),
  ADD CONSTRAINT activity_action CHECK (action IN ('published', 'deleted', 'approved', 'declined', 'made admin', 'made member', 'removed')),
  ADD CONSTRAINT activity_detail_size CHECK (octet_length(detail) <= 4096),
  ADD CONSTRAINT activity_entity_id_size CHECK (octet_length(entity_id) <= 256);
-- Member entries (approved, removed, ...) are written by those who manage the members.
DROP POLICY activity_write ON public.workspace_activity;
CREATE POLICY activity_write ON public.workspace_activity FOR INSERT TO authenticated
  WITH CHECK (actor_id = auth.uid() AND bc.is_active_member(workspace_id)
              AND (entity <> 'member' OR bc.is_manager(workspace_id)));
CREATE POLICY activity_clear ON public.workspace_activity FOR DELETE TO authenticated
  USING (bc.member_role(workspace_id) = 'owner');
GRANT DELETE ON public.workspace_activity TO authenticated;

-- Who added each workspace row, kept beside the rows so the tables the program reads keep their
-- shape. Rows from before this version count as added by their last editor.
CREATE TABLE bc.ws_row_creators (
  table_name text NOT NULL,
  workspace_id text NOT NULL REFERENCES public.workspaces(id) ON DELETE CASCADE,
  row_key text NOT NULL,
  created_by text NOT NULL,
  PRIMARY KEY (table_name, workspace_id, row_key)
);
REVOKE ALL ON bc.ws_row_creators FROM PUBLIC;

CREATE FUNCTION bc.row_key(VARIADIC parts text[]) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT to_jsonb(parts)::text
$$;

-- Trigger arguments: the row's key columns besides workspace_id.
CREATE FUNCTION bc.note_row_creator() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  parts text[] := '{}';
  rec jsonb;
  i int;
BEGIN
  IF TG_OP = 'DELETE' THEN rec := to_jsonb(OLD); ELSE rec := to_jsonb(NEW); END IF;
  FOR i IN 0 .. TG_NARGS - 1 LOOP
    parts := parts || (rec ->> TG_ARGV[i]);
  END LOOP;
  IF TG_OP = 'DELETE' THEN
    DELETE FROM bc.ws_row_creators
    WHERE table_name = TG_TABLE_NAME AND workspace_id = OLD.workspace_id AND row_key = bc.row_key(VARIADIC parts);
  ELSIF auth.uid() IS NOT NULL THEN
    INSERT INTO bc.ws_row_creators (table_name, workspace_id, row_key, created_by)
    VALUES (TG_TABLE_NAME, NEW.workspace_id, bc.row_key(VARIADIC parts), auth.uid())
    ON CONFLICT DO NOTHING;
  END IF;
  RETURN NULL;
END $$;

CREATE FUNCTION bc.may_delete_ws_row(p_table text, p_workspace text, p_key text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT bc.is_manager(p_workspace)
      OR (bc.is_active_member(p_workspace) AND EXISTS (
            SELECT 1 FROM bc.ws_row_creators c
            WHERE c.table_name = p_table AND c.workspace_id = p_workspace AND c.row_key = p_key AND c.created_by = auth.uid()))
$$;

DO $$
DECLARE
  t text;
  keys text[];
  key_expr text;
BEGIN
  FOR t IN SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
           WHERE n.nspname = 'public' AND c.relkind = 'r' AND c.relname LIKE 'ws\_%'
             AND EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attname = 'last_editor_id' AND NOT a.attisdropped)
           ORDER BY c.relname
  LOOP
    SELECT array_agg(a.attname::text ORDER BY k.ord) INTO keys
    FROM pg_index i CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)
    JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
    WHERE i.indrelid = format('public.%I', t)::regclass AND i.indisprimary AND a.attname <> 'workspace_id';
    SELECT 'bc.row_key(' || string_agg(format('%I', k), ', ') || ')' INTO key_expr FROM unnest(keys) AS k;

    EXECUTE format('INSERT INTO bc.ws_row_creators (table_name, workspace_id, row_key, created_by) '
                   'SELECT %L, workspace_id, %s, last_editor_id FROM public.%I WHERE last_editor_id IS NOT NULL '
                   'ON CONFLICT DO NOTHING', t, key_expr, t);
    EXECUTE format('CREATE TRIGGER note_creator AFTER INSERT OR DELETE ON public.%I FOR EACH ROW EXECUTE FUNCTION bc.note_row_creator(%s)',
                   t, (SELECT string_agg(quote_literal(k), ', ') FROM unnest(keys) AS k));
    EXECUTE format('DROP POLICY member_rows ON public.%I', t);
    EXECUTE format('CREATE POLICY member_read ON public.%I FOR SELECT TO authenticated USING (bc.is_active_member(workspace_id))', t);
    EXECUTE format('CREATE POLICY member_insert ON public.%I FOR INSERT TO authenticated WITH CHECK (bc.is_active_member(workspace_id))', t);
    EXECUTE format('CREATE POLICY member_update ON public.%I FOR UPDATE TO authenticated '
                   'USING (bc.is_active_member(workspace_id)) WITH CHECK (bc.is_active_member(workspace_id))', t);
    EXECUTE format('CREATE POLICY member_delete ON public.%I FOR DELETE TO authenticated '
                   'USING (bc.may_delete_ws_row(%L, workspace_id, %s))', t, t, key_expr);
  END LOOP;
END $$;
