// How long the texts of a card and a surgeon may be, and how many rows a card's lists may hold: the
// editors stop typing here, and every reader of a file checks what it imports against the same
// numbers, so nothing from a file can hold more than the editors let a user write (a step of
// millions of characters would freeze the card screen that lays it out).
#pragma once

namespace bc::limits {

// A name: a surgeon, an instrument, an implant; also a surgeon's role.
inline constexpr int kNameChars = 200;
// A one-line card field: glove and gown size, music, suture, table, bump, position, tourniquet
// note, fluoroscopy; an implant's size and detail; a custom CPT code or its description.
inline constexpr int kLineChars = 1000;
// One step, its comment, or one pearl or pitfall (a card of the most steps this long still opens
// within a few frames: bench_card_open).
inline constexpr int kStepChars = 1000;
// One rich-text box of a card (setup, draping, notes, X-ray notes, …) or one post-op box, as the
// formatted text it is stored as.
inline constexpr int kNoteChars = 100000;
// Rows of one list of a card: steps, instruments, implants, pearls, CPT codes, post-op boxes.
inline constexpr int kCardListItems = 500;

} // namespace bc::limits
