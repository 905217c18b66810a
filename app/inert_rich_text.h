#pragma once

#include <QString>

namespace app {

// The text to give a label that shows `text` from outside (the service's
// notice, the status line) with the label's automatic text format.
//
// A label that shows rich text loads every resource the markup names, on
// the GUI thread and each time it lays the text out: <img src>, background
// attributes and CSS background images, <link> style sheets and @import.
// The name may be a local file (a fifo blocks the window for good), a
// network address or a Windows share (which is sent the user's login hash).
//
// Text that Qt::mightBeRichText() takes for plain text comes back unchanged.
// Rich text is read by Qt's own parser into a document that loads nothing
// (every resource is empty, images are never measured or drawn); its images
// and background image addresses are then dropped, and the document is
// written back as HTML. What comes back keeps the formatting (bold, colour,
// size, line breaks, links, tables) and names no resource.
QString inertRichText(const QString& text);

}  // namespace app
