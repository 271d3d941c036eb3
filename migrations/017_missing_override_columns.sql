-- Card fields added by the tabs after the first release.
ALTER TABLE procedure_overrides ADD COLUMN tourniquet INTEGER DEFAULT 0;
ALTER TABLE procedure_overrides ADD COLUMN tourniquet_sterile TEXT DEFAULT '';
ALTER TABLE procedure_overrides ADD COLUMN xray_preop_notes TEXT DEFAULT '';
ALTER TABLE procedure_overrides ADD COLUMN xray_intraop_notes TEXT DEFAULT '';
ALTER TABLE procedure_overrides ADD COLUMN xray_postop_notes TEXT DEFAULT '';
ALTER TABLE procedure_overrides ADD COLUMN custom_cpt TEXT DEFAULT '[]';
