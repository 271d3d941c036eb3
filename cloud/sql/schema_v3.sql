-- Cloud schema, version 3: a workspace has at most one open invite. Older duplicates are
-- revoked, newest kept, before the rule is put in place.
UPDATE public.workspace_invites i SET revoked = true
WHERE NOT i.revoked AND EXISTS (
  SELECT 1 FROM public.workspace_invites n
  WHERE n.workspace_id = i.workspace_id AND NOT n.revoked
    AND (n.created_at, n.token) > (i.created_at, i.token));
CREATE UNIQUE INDEX workspace_invites_one_open ON public.workspace_invites (workspace_id) WHERE NOT revoked;
