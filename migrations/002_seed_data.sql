-- Starter specialties and trauma procedures of the earliest builds. Shipped for reference only: it
-- is not in the migration list, so no vault applies it; vaults start without specialties.

INSERT OR IGNORE INTO subspecialties (id, name, sort_order) VALUES
  ('arthroplasty', 'Arthroplasty', 1),
  ('spine', 'Spine', 2),
  ('shoulder', 'Shoulder', 3),
  ('sports', 'Sports Medicine', 4),
  ('trauma', 'Trauma', 5),
  ('foot_ankle', 'Foot & Ankle', 6),
  ('hand', 'Hand & Wrist', 7),
  ('pediatric', 'Pediatric', 8),
  ('oncology', 'Oncology', 9);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, name, cpt_codes, sort_order) VALUES
  ('hip_dhs', 'trauma', 'Dynamic Hip Screw', '["27244"]', 215),
  ('femoral_imn', 'trauma', 'Femoral Shaft Intramedullary Nail', '["27506"]', 220),
  ('tibia_imn', 'trauma', 'Tibial Shaft Intramedullary Nail', '["27759"]', 260),
  ('ankle_orif', 'trauma', 'Ankle ORIF', '["27822"]', 280);
