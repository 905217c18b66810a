#pragma once

#include <QString>

class QTextDocument;

namespace app {

// The text to give a label that shows `text` from outside (the service's
// notice, the status line) with the label's automatic text format: what it
// shows names no resource and costs bounded work to lay out.
//
// A label that shows rich text loads every resource the markup names, on
// the GUI thread and each time it lays the text out: <img src>, background
// attributes and CSS background images, <link> style sheets and @import.
// The name may be a local file (a fifo blocks the window for good), a
// network address or a Windows share (which is sent the user's login hash).
// And Qt's layout of rich text has no bounds of its own (see
// markup_bounds.h).
//
// Text that Qt::mightBeRichText() takes for plain text comes back unchanged
// up to kMaxPlainTextChars, cut beyond. Rich text within the bounds of
// checkMarkup() is read by Qt's own parser into a document that loads
// nothing and is never laid out; its images and background image addresses
// are then dropped, font sizes above the largest shown are brought down to
// it, and the document is written back as HTML. What comes back keeps the
// formatting (bold, colour, size, line breaks, links, tables) and names no
// resource. Rich text past the bounds comes back as its words in plain
// text (plainTextOfMarkup()), escaped so that the label shows it as it is.
QString inertRichText(const QString& text);

// The deepest nesting of frames in `document`: tables, and the plain frames
// Qt makes of a table styled "-qt-table-type: frame". Qt's importer can nest
// them deeper than the element tree that markup_bounds.h reads.
int frameDepth(const QTextDocument& document);

}  // namespace app
