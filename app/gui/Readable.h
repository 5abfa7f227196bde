#pragma once
// What keeps the window readable beyond the light look it was drawn in: by a
// screen reader, under any palette (a desktop's dark mode), at any scale.

#include <QList>
#include <QtGlobal>

class QColor;
class QFont;
class QListWidget;
class QString;

// Panels marked in the form with the property accessibleGroup are told to
// screen readers as groups under their accessibleName, not as frames, which
// readers take for windows; a hidden one has nothing on it in the tree.
// Installed once for the program.
void ReadMarkedPanelsAsGroups();

// The colour of the about and help boxes on a panel of colour `window`: the
// form's #d4d0c8 on the light grey it was drawn for (#efefef), and the same
// shade of any other.
QColor TextBoxBackground(const QColor& window);

// How a text box lays out its lines.
enum class TextBoxLines {
    AsText,   // as any text
    InCells,  // in half-width cells: a full-width character takes two, any other one, each glyph
              // centred in its cells. A frame of "＊" then stays straight whatever a font's
              // half-width glyphs measure, at every scale.
};
// Shows a list of lines as the about and help boxes: rows `rowHeight` pixels
// high, the colour TextBoxBackground gives and the panel's text colour, now
// and whenever the palette changes. A style sheet on the box would pin its
// colours: it must have none.
void ShowAsTextBox(QListWidget* box, int rowHeight, TextBoxLines lines);
// Where each character of `line` begins when laid out InCells, and where the
// last ends: one more edge than characters (a pair of surrogates is one).
QList<qreal> CellEdges(const QString& line, const QFont& font);
