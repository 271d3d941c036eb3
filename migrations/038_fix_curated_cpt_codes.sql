-- Corrects nine CPT codes of the trauma list. Each row changes only while it still holds the exact
-- list it was given, so a list the user has edited is left alone and a second run changes nothing.
UPDATE procedures SET cpt_codes = '["20692"]' WHERE id = 'tib_plat_exfix' AND cpt_codes = '["27580"]';
UPDATE procedures SET cpt_codes = '["20692"]' WHERE id = 'pilon_staged' AND cpt_codes = '["27580"]';
UPDATE procedures SET cpt_codes = '["28445"]' WHERE id = 'talus_orif' AND cpt_codes = '["28455"]';
UPDATE procedures SET cpt_codes = '["23585"]' WHERE id = 'scapula_orif' AND cpt_codes = '["23490"]';
UPDATE procedures SET cpt_codes = '["25545"]' WHERE id = 'distal_ulna_orif' AND cpt_codes = '["25600"]';
UPDATE procedures SET cpt_codes = '["24635"]' WHERE id = 'monteggia' AND cpt_codes = '["25600"]';
UPDATE procedures SET cpt_codes = '["25645"]' WHERE id = 'hamate_orif' AND cpt_codes = '["25651"]';
UPDATE procedures SET cpt_codes = '["27769"]' WHERE id = 'post_mall_orif' AND cpt_codes = '["27822"]';
UPDATE procedures SET cpt_codes = '["24665"]' WHERE id = 'radial_head_orif' AND cpt_codes = '["24685"]';
