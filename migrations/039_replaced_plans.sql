-- A picture's plan that a newer plan from another device replaced on this device, kept so that the
-- one who drew it can bring it back in the plan editor. One per picture: the latest replaced.
CREATE TABLE IF NOT EXISTS replaced_plans (
  media_id INTEGER PRIMARY KEY,
  layer_data TEXT NOT NULL,
  replaced_at TEXT NOT NULL DEFAULT (datetime('now'))
);
