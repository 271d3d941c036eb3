-- The shoulder specialty covers the elbow as well. A name the user changed is left alone.
UPDATE subspecialties SET name = 'Shoulder & Elbow' WHERE id = 'shoulder' AND name = 'Shoulder';
