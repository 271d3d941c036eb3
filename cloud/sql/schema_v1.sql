-- Cloud schema, version 1: accounts, the two table families, workspaces, storage metadata,
-- row-level security and the change feed. Applied once, inside one transaction, by the server.

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN CREATE ROLE anon NOLOGIN; END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'authenticated') THEN CREATE ROLE authenticated NOLOGIN; END IF;
END $$;
GRANT anon, authenticated TO CURRENT_USER;

CREATE SCHEMA auth;
CREATE SCHEMA storage;
CREATE SCHEMA bc;
REVOKE ALL ON SCHEMA auth, storage, bc FROM PUBLIC;
GRANT USAGE ON SCHEMA auth, bc TO anon, authenticated;
GRANT USAGE ON SCHEMA public TO anon, authenticated;

-- The caller of the current request, from the claims the server sets per transaction.
CREATE FUNCTION auth.uid() RETURNS text LANGUAGE sql STABLE AS $$
  SELECT nullif(nullif(current_setting('request.jwt.claims', true), '')::json ->> 'sub', '')
$$;
CREATE FUNCTION auth.role() RETURNS text LANGUAGE sql STABLE AS $$
  SELECT nullif(nullif(current_setting('request.jwt.claims', true), '')::json ->> 'role', '')
$$;

-- Accounts. Tokens are kept only as SHA-256 hashes.
CREATE TABLE auth.users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  email text NOT NULL UNIQUE,
  encrypted_password text,
  email_confirmed_at timestamptz,
  last_sign_in_at timestamptz,
  raw_user_meta_data jsonb NOT NULL DEFAULT '{}',
  raw_app_meta_data jsonb NOT NULL DEFAULT '{"provider":"email","providers":["email"]}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE auth.sessions (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL REFERENCES auth.users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  refreshed_at timestamptz
);
CREATE TABLE auth.refresh_tokens (
  id bigserial PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  session_id uuid NOT NULL REFERENCES auth.sessions(id) ON DELETE CASCADE,
  user_id uuid NOT NULL,
  revoked boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE auth.one_time_tokens (
  token_hash text PRIMARY KEY,
  user_id uuid NOT NULL REFERENCES auth.users(id) ON DELETE CASCADE,
  kind text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  used_at timestamptz
);
CREATE TABLE auth.flow_state (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  provider text NOT NULL,
  code_challenge text NOT NULL,
  code_challenge_method text NOT NULL,
  redirect_to text NOT NULL,
  auth_code_hash text UNIQUE,
  user_id uuid REFERENCES auth.users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  used_at timestamptz
);

-- Stored objects of the media bucket; the bytes live in the storage folder.
CREATE TABLE storage.objects (
  bucket_id text NOT NULL,
  name text NOT NULL,
  id uuid NOT NULL DEFAULT gen_random_uuid(),
  owner text,
  content_type text,
  size bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (bucket_id, name)
);

-- Profiles, one per account, created at sign-up.
CREATE TABLE public.profiles (
  id text PRIMARY KEY,
  name text,
  role text,
  subspecialty text,
  institution text,
  terms_agreed_at timestamptz,
  disclaimer_agreed_at timestamptz,
  onboarded_at timestamptz,
  signup_utm_source text,
  signup_utm_medium text,
  signup_utm_campaign text,
  signup_heard_from text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE public.workspaces (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  name text NOT NULL,
  program_name text NOT NULL DEFAULT '',
  owner_id text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE public.workspace_members (
  workspace_id text NOT NULL REFERENCES public.workspaces(id) ON DELETE CASCADE,
  user_id text NOT NULL,
  role text NOT NULL DEFAULT 'member' CHECK (role IN ('owner', 'admin', 'member')),
  status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active', 'removed')),
  requested_at timestamptz NOT NULL DEFAULT now(),
  joined_at timestamptz,
  PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX workspace_members_user ON public.workspace_members (user_id);
CREATE TABLE public.workspace_invites (
  token text PRIMARY KEY DEFAULT replace(gen_random_uuid()::text, '-', ''),
  workspace_id text NOT NULL REFERENCES public.workspaces(id) ON DELETE CASCADE,
  created_by text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  revoked boolean NOT NULL DEFAULT false
);
CREATE INDEX workspace_invites_ws ON public.workspace_invites (workspace_id, created_at);
CREATE TABLE public.workspace_activity (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  workspace_id text NOT NULL REFERENCES public.workspaces(id) ON DELETE CASCADE,
  actor_id text NOT NULL,
  entity text NOT NULL,
  entity_id text NOT NULL DEFAULT '',
  action text NOT NULL,
  detail text NOT NULL DEFAULT '',
  at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX workspace_activity_ws ON public.workspace_activity (workspace_id, at);

-- Membership tests used by the row rules. They read the member table with the owner's rights,
-- so the rules on that table do not recurse.
CREATE FUNCTION bc.member_role(ws text) RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT m.role FROM public.workspace_members m
  WHERE m.workspace_id = ws AND m.user_id = auth.uid() AND m.status = 'active'
$$;
CREATE FUNCTION bc.is_active_member(ws text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT bc.member_role(ws) IS NOT NULL
$$;
CREATE FUNCTION bc.is_manager(ws text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
  SELECT coalesce(bc.member_role(ws) IN ('owner', 'admin'), false)
$$;

-- Row stamps: the server's clock (to the millisecond) on every write, and the acting account as
-- the last editor of a workspace row.
CREATE FUNCTION bc.stamp_row() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := date_trunc('milliseconds', now());
  RETURN NEW;
END $$;
CREATE FUNCTION bc.stamp_ws_row() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := date_trunc('milliseconds', now());
  IF auth.uid() IS NOT NULL THEN NEW.last_editor_id := auth.uid(); END IF;
  RETURN NEW;
END $$;

-- Change feed: a small record of each changed row goes out on commit.
CREATE FUNCTION bc.notify_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  keep text[] := ARRAY['id', 'procedure_id', 'surgeon_id', 'subspecialty_id', 'deleted', 'context',
                       'media_id', 'user_id', 'workspace_id', 'updated_at', 'last_editor_id',
                       'role', 'status'];
  rec jsonb := '{}';
  old_rec jsonb := '{}';
BEGIN
  IF TG_OP <> 'DELETE' THEN
    SELECT coalesce(jsonb_object_agg(key, value), '{}') INTO rec FROM jsonb_each(to_jsonb(NEW)) WHERE key = ANY (keep);
  END IF;
  IF TG_OP <> 'INSERT' THEN
    SELECT coalesce(jsonb_object_agg(key, value), '{}') INTO old_rec FROM jsonb_each(to_jsonb(OLD)) WHERE key = ANY (keep);
  END IF;
  PERFORM pg_notify('bc_changes', jsonb_build_object(
    'table', TG_TABLE_NAME, 'type', TG_OP, 'commit_timestamp', clock_timestamp(),
    'record', rec, 'old_record', old_rec)::text);
  RETURN NULL;
END $$;

-- One personal table and, unless personal only, its workspace twin.
CREATE FUNCTION bc.make_family(base text, cols text, keycols text, soft_delete boolean, personal_only boolean)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  t text;
  del text := CASE WHEN soft_delete THEN 'deleted boolean NOT NULL DEFAULT false, ' ELSE '' END;
  has_card boolean := cols LIKE '%procedure_id %' AND cols LIKE '%surgeon_id %';
BEGIN
  t := 'sync_' || base;
  EXECUTE format('CREATE TABLE public.%I (user_id text NOT NULL, %s, %s updated_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (user_id, %s))',
                 t, cols, del, keycols);
  EXECUTE format('CREATE INDEX %I ON public.%I (user_id, updated_at)', t || '_updated', t);
  IF has_card THEN
    EXECUTE format('CREATE INDEX %I ON public.%I (user_id, procedure_id, surgeon_id)', t || '_card', t);
  END IF;
  EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', t);
  EXECUTE format('CREATE POLICY own_rows ON public.%I FOR ALL TO authenticated USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid())', t);
  EXECUTE format('CREATE TRIGGER stamp BEFORE INSERT OR UPDATE ON public.%I FOR EACH ROW EXECUTE FUNCTION bc.stamp_row()', t);
  EXECUTE format('CREATE TRIGGER feed AFTER INSERT OR UPDATE OR DELETE ON public.%I FOR EACH ROW EXECUTE FUNCTION bc.notify_change()', t);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON public.%I TO authenticated', t);
  IF personal_only THEN RETURN; END IF;

  t := 'ws_' || base;
  EXECUTE format('CREATE TABLE public.%I (workspace_id text NOT NULL REFERENCES public.workspaces(id) ON DELETE CASCADE, %s, %s updated_at timestamptz NOT NULL DEFAULT now(), last_editor_id text, PRIMARY KEY (workspace_id, %s))',
                 t, cols, del, keycols);
  EXECUTE format('CREATE INDEX %I ON public.%I (workspace_id, updated_at)', t || '_updated', t);
  IF has_card THEN
    EXECUTE format('CREATE INDEX %I ON public.%I (workspace_id, procedure_id, surgeon_id)', t || '_card', t);
  END IF;
  EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', t);
  EXECUTE format('CREATE POLICY member_rows ON public.%I FOR ALL TO authenticated USING (bc.is_active_member(workspace_id)) WITH CHECK (bc.is_active_member(workspace_id))', t);
  EXECUTE format('CREATE TRIGGER stamp BEFORE INSERT OR UPDATE ON public.%I FOR EACH ROW EXECUTE FUNCTION bc.stamp_ws_row()', t);
  EXECUTE format('CREATE TRIGGER feed AFTER INSERT OR UPDATE OR DELETE ON public.%I FOR EACH ROW EXECUTE FUNCTION bc.notify_change()', t);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON public.%I TO authenticated', t);
END $$;

SELECT bc.make_family('subspecialties', 'id text NOT NULL, name text, sort_order integer', 'id', true, false);
SELECT bc.make_family('procedures', 'id text NOT NULL, subspecialty_id text, name text, cpt_codes text, sort_order integer, body_part text', 'id', true, false);
SELECT bc.make_family('procedure_shared', 'id text NOT NULL, overview text, indications text, contraindications text, anatomy text, general_notes text, evidence text, evidence_notes text, video_links text', 'id', true, false);
SELECT bc.make_family('surgeons', 'id text NOT NULL, name text, role text DEFAULT ''surgeon'', primary_specialty_id text', 'id', true, false);
SELECT bc.make_family('surgeon_subspecialties', 'surgeon_id text NOT NULL, subspecialty_id text NOT NULL', 'surgeon_id, subspecialty_id', false, false);
SELECT bc.make_family('procedure_overrides',
  'id text NOT NULL, procedure_id text, surgeon_id text, setup text, draping text, postop text, pearls text, '
  'glove_size text, gown_size text, music text, suture_preference text, general_notes text, operative_note text, '
  'selected_position text, tourniquet integer, tourniquet_sterile text, xray_preop_notes text, xray_intraop_notes text, '
  'xray_postop_notes text, custom_cpt text, bump_type text, positioning_extras text, fluoroscopy text, '
  'txa_used integer, txa_predose integer, txa_enddose integer, table_type text, imaging_notes text', 'id', true, false);
SELECT bc.make_family('procedure_steps', 'id text NOT NULL, procedure_id text, surgeon_id text, step_number bigint, step_text text, is_critical integer, comment text, is_highlighted integer', 'id', true, false);
SELECT bc.make_family('implants', 'id text NOT NULL, procedure_id text, surgeon_id text, implant_name text, size text, detail text, sort_order integer', 'id', true, false);
SELECT bc.make_family('instruments', 'id text NOT NULL, procedure_id text, surgeon_id text, name text, category text, vendor text, notes text, sort_order integer', 'id', true, false);
SELECT bc.make_family('custom_sections', 'id text NOT NULL, name text, sort_order integer, section_type text DEFAULT ''evidence'', evidence text, notes text, video_links text', 'id', true, false);
SELECT bc.make_family('note_sections', 'id text NOT NULL, name text DEFAULT ''New Section'', sort_order integer', 'id', true, false);
SELECT bc.make_family('note_pages', 'id text NOT NULL, section_id text, title text DEFAULT ''Untitled'', content text, sort_order integer, attachments text', 'id', true, false);
SELECT bc.make_family('media', 'id text NOT NULL, procedure_id text, surgeon_id text, custom_section_id text, storage_path text, file_name text, context text, media_type text DEFAULT ''image'', sort_order integer, display_size text DEFAULT ''120''', 'id', true, false);
SELECT bc.make_family('image_annotations', 'id text NOT NULL, media_id text, layer_data text', 'id', true, false);
SELECT bc.make_family('document_annotations', 'id text NOT NULL, media_id text, type text DEFAULT ''highlight'', page integer, anchor text DEFAULT ''{}'', color text DEFAULT ''#fde047'', text text', 'id', true, false);
SELECT bc.make_family('or_sessions', 'id text NOT NULL, procedure_id text, surgeon_id text, started_at text, completed_at text, steps_done text, notes text', 'id', true, true);
SELECT bc.make_family('app_preferences', 'id text NOT NULL, value text', 'id', true, true);

-- Row rules of the non-family tables.
ALTER TABLE public.profiles ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_profile ON public.profiles FOR ALL TO authenticated USING (id = auth.uid()) WITH CHECK (id = auth.uid());
GRANT SELECT, INSERT, UPDATE ON public.profiles TO authenticated;

ALTER TABLE public.workspaces ENABLE ROW LEVEL SECURITY;
CREATE POLICY ws_read ON public.workspaces FOR SELECT TO authenticated USING (owner_id = auth.uid() OR bc.is_active_member(id));
CREATE POLICY ws_create ON public.workspaces FOR INSERT TO authenticated WITH CHECK (owner_id = auth.uid());
CREATE POLICY ws_rename ON public.workspaces FOR UPDATE TO authenticated USING (bc.member_role(id) = 'owner') WITH CHECK (owner_id = auth.uid());
CREATE POLICY ws_delete ON public.workspaces FOR DELETE TO authenticated USING (bc.member_role(id) = 'owner');
GRANT SELECT, INSERT, UPDATE, DELETE ON public.workspaces TO authenticated;

ALTER TABLE public.workspace_members ENABLE ROW LEVEL SECURITY;
CREATE POLICY members_read ON public.workspace_members FOR SELECT TO authenticated
  USING (user_id = auth.uid() OR bc.is_active_member(workspace_id));
CREATE POLICY members_manage ON public.workspace_members FOR UPDATE TO authenticated
  USING (bc.is_manager(workspace_id)) WITH CHECK (bc.is_manager(workspace_id));
CREATE POLICY members_delete ON public.workspace_members FOR DELETE TO authenticated
  USING (role <> 'owner' AND (user_id = auth.uid()
         OR (status = 'pending' AND bc.is_manager(workspace_id))
         OR bc.member_role(workspace_id) = 'owner'));
GRANT SELECT, UPDATE, DELETE ON public.workspace_members TO authenticated;

ALTER TABLE public.workspace_invites ENABLE ROW LEVEL SECURITY;
CREATE POLICY invites_read ON public.workspace_invites FOR SELECT TO authenticated USING (bc.is_manager(workspace_id));
CREATE POLICY invites_create ON public.workspace_invites FOR INSERT TO authenticated
  WITH CHECK (created_by = auth.uid() AND bc.is_manager(workspace_id));
CREATE POLICY invites_revoke ON public.workspace_invites FOR UPDATE TO authenticated
  USING (bc.is_manager(workspace_id)) WITH CHECK (bc.is_manager(workspace_id));
GRANT SELECT, INSERT, UPDATE ON public.workspace_invites TO authenticated;

ALTER TABLE public.workspace_activity ENABLE ROW LEVEL SECURITY;
CREATE POLICY activity_read ON public.workspace_activity FOR SELECT TO authenticated USING (bc.is_active_member(workspace_id));
CREATE POLICY activity_write ON public.workspace_activity FOR INSERT TO authenticated
  WITH CHECK (actor_id = auth.uid() AND bc.is_active_member(workspace_id));
GRANT SELECT, INSERT ON public.workspace_activity TO authenticated;

-- The creator of a workspace becomes its active owner.
CREATE FUNCTION bc.add_owner() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  INSERT INTO public.workspace_members (workspace_id, user_id, role, status, joined_at)
  VALUES (NEW.id, NEW.owner_id, 'owner', 'active', now());
  RETURN NULL;
END $$;
CREATE TRIGGER add_owner AFTER INSERT ON public.workspaces FOR EACH ROW EXECUTE FUNCTION bc.add_owner();

-- Member changes by callers: nobody changes the owner row, their own role, or the pair; only the
-- owner switches roles (between admin and member) or changes an active member's status.
CREATE FUNCTION bc.guard_member_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  -- the server's own work and the remote procedures run with the owner's rights
  IF auth.uid() IS NULL OR current_user NOT IN ('anon', 'authenticated') THEN RETURN NEW; END IF;
  IF NEW.workspace_id <> OLD.workspace_id OR NEW.user_id <> OLD.user_id THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'a membership cannot be moved';
  END IF;
  IF OLD.role = 'owner' THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'the owner membership cannot be changed';
  END IF;
  IF NEW.role <> OLD.role AND (NEW.role NOT IN ('admin', 'member') OR NEW.user_id = auth.uid()
                                OR bc.member_role(NEW.workspace_id) IS DISTINCT FROM 'owner') THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'only the owner changes member roles';
  END IF;
  IF NEW.status <> OLD.status AND OLD.status <> 'pending'
     AND bc.member_role(NEW.workspace_id) IS DISTINCT FROM 'owner' THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'only the owner changes an active membership';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER guard BEFORE UPDATE ON public.workspace_members FOR EACH ROW EXECUTE FUNCTION bc.guard_member_change();
CREATE TRIGGER feed AFTER INSERT OR UPDATE OR DELETE ON public.workspace_members FOR EACH ROW EXECUTE FUNCTION bc.notify_change();

CREATE FUNCTION bc.stamp_activity() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.at := clock_timestamp();
  RETURN NEW;
END $$;
CREATE TRIGGER stamp BEFORE INSERT ON public.workspace_activity FOR EACH ROW EXECUTE FUNCTION bc.stamp_activity();

-- Remote procedures.
CREATE FUNCTION public.ws_list_members(p_workspace text)
RETURNS TABLE (user_id text, role text, status text, requested_at timestamptz, joined_at timestamptz, name text, clinical_role text)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
BEGIN
  IF NOT bc.is_active_member(p_workspace) THEN
    RAISE EXCEPTION USING ERRCODE = '42501', MESSAGE = 'not a member of this workspace';
  END IF;
  RETURN QUERY
    SELECT m.user_id, m.role, m.status, m.requested_at, m.joined_at, nullif(p.name, ''), p.role
    FROM public.workspace_members m LEFT JOIN public.profiles p ON p.id = m.user_id
    WHERE m.workspace_id = p_workspace AND m.status <> 'removed'
    ORDER BY m.requested_at, m.user_id;
END $$;

CREATE FUNCTION public.redeem_workspace_invite(p_token text)
RETURNS json LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  me text := auth.uid();
  inv public.workspace_invites;
  mem public.workspace_members;
BEGIN
  IF me IS NULL THEN RETURN json_build_object('ok', false, 'error', 'not_signed_in'); END IF;
  SELECT * INTO inv FROM public.workspace_invites WHERE token = p_token AND NOT revoked;
  IF NOT FOUND THEN RETURN json_build_object('ok', false, 'error', 'invalid_or_revoked'); END IF;
  SELECT * INTO mem FROM public.workspace_members WHERE workspace_id = inv.workspace_id AND user_id = me;
  IF FOUND AND mem.status = 'active' THEN
    RETURN json_build_object('ok', true, 'status', 'active', 'workspace_id', inv.workspace_id);
  END IF;
  IF FOUND THEN
    UPDATE public.workspace_members SET status = 'pending', requested_at = now(), joined_at = NULL
    WHERE workspace_id = inv.workspace_id AND user_id = me;
  ELSE
    INSERT INTO public.workspace_members (workspace_id, user_id, role, status) VALUES (inv.workspace_id, me, 'member', 'pending');
  END IF;
  RETURN json_build_object('ok', true, 'status', 'pending', 'workspace_id', inv.workspace_id);
END $$;

REVOKE ALL ON FUNCTION public.ws_list_members(text), public.redeem_workspace_invite(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.ws_list_members(text) TO authenticated;
GRANT EXECUTE ON FUNCTION public.redeem_workspace_invite(text) TO anon, authenticated;
