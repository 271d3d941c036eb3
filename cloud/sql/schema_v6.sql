-- Cloud schema, version 6: what one account may hold. A workspace's name and program name are
-- bounded, and an account owns a bounded number of workspaces; the limits come from the server's
-- settings (bc.max_workspaces, bc.max_workspace_name_chars), and an account over its share gets
-- 429. Stored bytes are summed per owner, so the owner is indexed.
CREATE INDEX objects_owner ON storage.objects (owner);
CREATE INDEX workspaces_owner ON public.workspaces (owner_id);

CREATE FUNCTION bc.check_workspace_limits() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  name_chars integer := coalesce(nullif(current_setting('bc.max_workspace_name_chars', true), '')::integer, 200);
  most integer := coalesce(nullif(current_setting('bc.max_workspaces', true), '')::integer, 50);
  owned integer;
BEGIN
  IF char_length(NEW.name) > name_chars OR char_length(NEW.program_name) > name_chars THEN
    RAISE EXCEPTION 'A workspace name is at most % characters', name_chars USING ERRCODE = '22001';
  END IF;
  IF TG_OP = 'INSERT' THEN
    -- Two creations at once by one account are counted one after the other.
    PERFORM pg_advisory_xact_lock(hashtext('bc.workspaces:' || NEW.owner_id));
    SELECT count(*) INTO owned FROM public.workspaces WHERE owner_id = NEW.owner_id;
    IF owned >= most THEN
      RAISE EXCEPTION 'This account already owns % workspaces, the most it may own', most
        USING ERRCODE = 'PT429', HINT = 'Delete a workspace you no longer use first.';
    END IF;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER check_limits BEFORE INSERT OR UPDATE OF name, program_name ON public.workspaces
  FOR EACH ROW EXECUTE FUNCTION bc.check_workspace_limits();
