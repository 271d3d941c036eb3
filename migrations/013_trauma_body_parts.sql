-- Trauma procedures are grouped by body part. The four trauma procedures that already existed get
-- their body part; the rest of the trauma list is added, one statement per body part. In a vault
-- without the 'trauma' specialty the inserts are refused by the foreign key and nothing is added.

ALTER TABLE procedures ADD COLUMN body_part TEXT DEFAULT '';

UPDATE procedures SET body_part = 'Femoral Shaft' WHERE id = 'femoral_imn';
UPDATE procedures SET body_part = 'Tibial Shaft' WHERE id = 'tibia_imn';
UPDATE procedures SET body_part = 'Malleoli' WHERE id = 'ankle_orif';
UPDATE procedures SET body_part = 'Proximal Femur' WHERE id = 'hip_dhs';

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('clavicle_orif', 'trauma', 'Clavicle & Scapula', 'Clavicle ORIF', '["23515"]', 100),
  ('ac_joint_recon', 'trauma', 'Clavicle & Scapula', 'AC Joint Reduction and Fixation', '["23550"]', 101),
  ('scapula_orif', 'trauma', 'Clavicle & Scapula', 'Scapula ORIF', '["23490"]', 102);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('prox_humerus_orif', 'trauma', 'Proximal Humerus', 'Proximal Humerus ORIF (Locking Plate)', '["23615"]', 110),
  ('prox_humerus_imn', 'trauma', 'Proximal Humerus', 'Proximal Humerus Intramedullary Nail', '["23615"]', 111),
  ('greater_tuberosity_orif', 'trauma', 'Proximal Humerus', 'Greater Tuberosity ORIF', '["23630"]', 112),
  ('rtsa_fracture', 'trauma', 'Proximal Humerus', 'Reverse Shoulder Arthroplasty for Fracture', '["23472"]', 113);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('humeral_shaft_orif', 'trauma', 'Humeral Shaft', 'Humeral Shaft ORIF', '["24515"]', 120),
  ('humeral_shaft_imn', 'trauma', 'Humeral Shaft', 'Humeral Shaft Intramedullary Nail', '["24516"]', 121);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('distal_humerus_orif', 'trauma', 'Distal Humerus', 'Distal Humerus ORIF', '["24546"]', 130),
  ('elbow_tea_fracture', 'trauma', 'Distal Humerus', 'Total Elbow Arthroplasty for Fracture', '["24363"]', 131);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('olecranon_orif', 'trauma', 'Proximal Forearm', 'Olecranon ORIF', '["24685"]', 140),
  ('radial_head_orif', 'trauma', 'Proximal Forearm', 'Radial Head ORIF', '["24685"]', 141),
  ('radial_head_arthroplasty', 'trauma', 'Proximal Forearm', 'Radial Head Arthroplasty', '["24666"]', 142),
  ('monteggia', 'trauma', 'Proximal Forearm', 'Monteggia Fracture-Dislocation ORIF', '["25600"]', 143);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('both_bone_forearm_orif', 'trauma', 'Forearm Shaft', 'Both-Bone Forearm ORIF', '["25575"]', 150),
  ('radial_shaft_orif', 'trauma', 'Forearm Shaft', 'Radial Shaft ORIF', '["25515"]', 151),
  ('galeazzi_orif', 'trauma', 'Forearm Shaft', 'Galeazzi Fracture-Dislocation ORIF', '["25525"]', 152);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('distal_radius_orif_trauma', 'trauma', 'Distal Forearm', 'Distal Radius ORIF (Volar Plate)', '["25607"]', 160),
  ('distal_radius_crpp', 'trauma', 'Distal Forearm', 'Distal Radius Closed Reduction and Pinning', '["25606"]', 161),
  ('distal_ulna_orif', 'trauma', 'Distal Forearm', 'Distal Ulna ORIF', '["25600"]', 162);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('scaphoid_trauma', 'trauma', 'Carpal Bones', 'Scaphoid Fracture Fixation', '["25628"]', 170),
  ('perilunate_disl', 'trauma', 'Carpal Bones', 'Perilunate Dislocation Repair', '["25695"]', 171),
  ('hamate_orif', 'trauma', 'Carpal Bones', 'Hamate ORIF', '["25651"]', 172);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('metacarpal_orif', 'trauma', 'Hand', 'Metacarpal ORIF', '["26615"]', 180),
  ('metacarpal_imscrew', 'trauma', 'Hand', 'Metacarpal Intramedullary Screw', '["26608"]', 181),
  ('bennett_fracture', 'trauma', 'Hand', 'Bennett Fracture Fixation', '["26665"]', 182),
  ('phalangeal_orif', 'trauma', 'Hand', 'Phalangeal ORIF', '["26735"]', 183),
  ('mallet_fracture', 'trauma', 'Hand', 'Mallet Fracture Fixation', '["26432"]', 184);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('pelvic_exfix', 'trauma', 'Pelvic Ring', 'Pelvic External Fixation', '["20690"]', 190),
  ('si_screw', 'trauma', 'Pelvic Ring', 'Sacroiliac Screw Fixation', '["27216"]', 191),
  ('symphysis_orif', 'trauma', 'Pelvic Ring', 'Pubic Symphysis ORIF', '["27217"]', 192),
  ('posterior_ring_orif', 'trauma', 'Pelvic Ring', 'Posterior Pelvic Ring ORIF', '["27218"]', 193);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('acetab_post_wall', 'trauma', 'Acetabulum', 'Acetabulum Posterior Wall ORIF', '["27226"]', 200),
  ('acetab_column', 'trauma', 'Acetabulum', 'Acetabulum Column ORIF', '["27227"]', 201),
  ('acetab_both_column', 'trauma', 'Acetabulum', 'Acetabulum Both-Column ORIF', '["27228"]', 202);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('fem_neck_screws', 'trauma', 'Proximal Femur', 'Femoral Neck Cannulated Screws', '["27235"]', 210),
  ('hip_hemi_fracture', 'trauma', 'Proximal Femur', 'Hip Hemiarthroplasty for Fracture', '["27236"]', 211),
  ('cephalomedullary_nail', 'trauma', 'Proximal Femur', 'Cephalomedullary Nail', '["27245"]', 212);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('femoral_shaft_plate', 'trauma', 'Femoral Shaft', 'Femoral Shaft ORIF (Plate)', '["27507"]', 221);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('distal_femur_orif', 'trauma', 'Distal Femur', 'Distal Femur ORIF', '["27513"]', 230),
  ('distal_femur_rimn', 'trauma', 'Distal Femur', 'Distal Femur Retrograde Nail', '["27511"]', 231),
  ('periprosthetic_femur', 'trauma', 'Distal Femur', 'Periprosthetic Distal Femur ORIF', '["27511"]', 232);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('patella_orif', 'trauma', 'Patella', 'Patella ORIF', '["27524"]', 240),
  ('partial_patellectomy', 'trauma', 'Patella', 'Partial Patellectomy', '["27350"]', 241);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('tib_plat_orif', 'trauma', 'Proximal Tibia', 'Tibial Plateau ORIF (Unicondylar)', '["27535"]', 250),
  ('tib_plat_bicondylar', 'trauma', 'Proximal Tibia', 'Tibial Plateau ORIF (Bicondylar)', '["27536"]', 251),
  ('tib_plat_exfix', 'trauma', 'Proximal Tibia', 'Tibial Plateau Spanning External Fixation', '["27580"]', 252);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('tibia_shaft_plate', 'trauma', 'Tibial Shaft', 'Tibial Shaft ORIF (Plate)', '["27758"]', 261);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('pilon_orif', 'trauma', 'Distal Tibia', 'Pilon ORIF', '["27827"]', 270),
  ('pilon_staged', 'trauma', 'Distal Tibia', 'Pilon Staged External Fixation', '["27580"]', 271),
  ('distal_tibia_imn', 'trauma', 'Distal Tibia', 'Distal Tibia Intramedullary Nail', '["27759"]', 272);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('bimalleolar_orif', 'trauma', 'Malleoli', 'Bimalleolar Ankle ORIF', '["27814"]', 281),
  ('post_mall_orif', 'trauma', 'Malleoli', 'Posterior Malleolus ORIF', '["27822"]', 282);

INSERT OR IGNORE INTO procedures (id, subspecialty_id, body_part, name, cpt_codes, sort_order) VALUES
  ('talus_orif', 'trauma', 'Foot', 'Talus ORIF', '["28455"]', 290),
  ('calcaneus_orif', 'trauma', 'Foot', 'Calcaneus ORIF', '["28415"]', 291),
  ('calcaneus_perc', 'trauma', 'Foot', 'Calcaneus Percutaneous Fixation', '["28406"]', 292),
  ('lisfranc_orif', 'trauma', 'Foot', 'Lisfranc ORIF', '["28615"]', 293),
  ('navicular_orif', 'trauma', 'Foot', 'Navicular ORIF', '["28465"]', 294),
  ('jones_fracture', 'trauma', 'Foot', 'Fifth Metatarsal (Jones) Screw Fixation', '["28485"]', 295);
