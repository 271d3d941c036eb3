-- The first schema: catalogue, preference cards, media and the OR case log.

CREATE TABLE IF NOT EXISTS subspecialties (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS procedures (
  id TEXT PRIMARY KEY,
  subspecialty_id TEXT NOT NULL REFERENCES subspecialties(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  cpt_codes TEXT,
  sort_order INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
);

-- Content every surgeon of a procedure sees.
CREATE TABLE IF NOT EXISTS procedure_shared (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL UNIQUE REFERENCES procedures(id) ON DELETE CASCADE,
  overview TEXT DEFAULT '',
  indications TEXT DEFAULT '',
  anatomy TEXT DEFAULT '',
  general_notes TEXT DEFAULT '',
  updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS surgeons (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT DEFAULT 'surgeon',
  created_at TEXT DEFAULT (datetime('now'))
);

-- One surgeon's preference card for one procedure.
CREATE TABLE IF NOT EXISTS procedure_overrides (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL REFERENCES procedures(id) ON DELETE CASCADE,
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id) ON DELETE CASCADE,
  setup TEXT DEFAULT '',
  draping TEXT DEFAULT '',
  postop TEXT DEFAULT '',
  pearls TEXT DEFAULT '[]',
  updated_at TEXT DEFAULT (datetime('now')),
  UNIQUE (procedure_id, surgeon_id)
);

CREATE TABLE IF NOT EXISTS procedure_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL REFERENCES procedures(id) ON DELETE CASCADE,
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id) ON DELETE CASCADE,
  step_number INTEGER NOT NULL,
  step_text TEXT NOT NULL,
  is_critical INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  UNIQUE (procedure_id, surgeon_id, step_number)
);

CREATE TABLE IF NOT EXISTS instruments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  category TEXT,
  vendor TEXT,
  notes TEXT,
  is_custom INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS procedure_instruments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL REFERENCES procedures(id) ON DELETE CASCADE,
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id) ON DELETE CASCADE,
  instrument_id INTEGER NOT NULL REFERENCES instruments(id) ON DELETE CASCADE,
  sort_order INTEGER DEFAULT 0,
  UNIQUE (procedure_id, surgeon_id, instrument_id)
);

CREATE TABLE IF NOT EXISTS implants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL REFERENCES procedures(id) ON DELETE CASCADE,
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id) ON DELETE CASCADE,
  implant_name TEXT NOT NULL,
  size TEXT,
  detail TEXT,
  sort_order INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS media (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT REFERENCES procedures(id) ON DELETE CASCADE,
  surgeon_id TEXT REFERENCES surgeons(id) ON DELETE SET NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  media_type TEXT NOT NULL,
  section TEXT,
  caption TEXT,
  created_at TEXT DEFAULT (datetime('now'))
);

-- The OR case log. Plain references: a procedure or surgeon with case-log rows cannot be deleted.
CREATE TABLE IF NOT EXISTS or_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  procedure_id TEXT NOT NULL REFERENCES procedures(id),
  surgeon_id TEXT NOT NULL REFERENCES surgeons(id),
  started_at TEXT DEFAULT (datetime('now')),
  completed_at TEXT,
  steps_done TEXT DEFAULT '[]',
  notes TEXT DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_procedures_subspecialty ON procedures(subspecialty_id);
CREATE INDEX IF NOT EXISTS idx_steps_proc_surgeon ON procedure_steps(procedure_id, surgeon_id);
CREATE INDEX IF NOT EXISTS idx_overrides_proc_surgeon ON procedure_overrides(procedure_id, surgeon_id);
CREATE INDEX IF NOT EXISTS idx_implants_proc_surgeon ON implants(procedure_id, surgeon_id);
CREATE INDEX IF NOT EXISTS idx_media_procedure ON media(procedure_id);
