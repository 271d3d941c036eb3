-- Carpal and hand fractures belong to the hand specialty, outside the trauma body-part groups.
UPDATE procedures SET subspecialty_id = 'hand', body_part = ''
  WHERE id IN ('scaphoid_trauma', 'perilunate_disl', 'hamate_orif', 'metacarpal_orif',
               'metacarpal_imscrew', 'bennett_fracture', 'phalangeal_orif', 'mallet_fracture');
