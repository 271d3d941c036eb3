// Guards for what assistive tools ask of the program's widgets.
#pragma once

namespace bc::widgets {

// Scroll areas answer an assistive tool's question for a child by its number only while the child is
// there: the list of their parts shrinks when a scroll bar hides, and a tool asking with the count it
// read a moment before must get nothing rather than a dangling part. Call once the application exists;
// later calls do nothing.
void installAccessibleGuards();

} // namespace bc::widgets
