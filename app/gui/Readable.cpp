#include "Readable.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFontMetricsF>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QWidget>

namespace {

// A panel as a group, whose contents are in the tree only while it is on the
// screen. Qt tells a hidden widget as not showing, but the rows of a list on
// it judge only whether they lie inside their list's rectangle, hidden or not:
// a hidden panel's accounts and help lines were read as on the screen.
class PanelGroup final : public QAccessibleWidget {
public:
    explicit PanelGroup(QWidget* panel) : QAccessibleWidget(panel, QAccessible::Grouping) {}
    int childCount() const override { return Shown() ? QAccessibleWidget::childCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        return Shown() ? QAccessibleWidget::child(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return Shown() ? QAccessibleWidget::indexOfChild(child) : -1;
    }

private:
    bool Shown() const { return widget()->isVisible(); }
};

QAccessibleInterface* MarkedPanelAsGroup(const QString& className, QObject* object) {
    if (className != QLatin1String("QFrame") || !object->property("accessibleGroup").toBool()) return nullptr;
    return new PanelGroup(static_cast<QWidget*>(object));
}

// Re-colours its box whenever the palette around it changes. Setting the
// box's palette sends one more change, which then finds nothing to do.
class PanelPalette final : public QObject {
public:
    explicit PanelPalette(QListWidget* box) : QObject(box), box_(box) {
        box->installEventFilter(this);
        // Colours are needed at once, as no palette event need follow. A box without a parent
        // starts from the application's palette and is coloured again on ParentChange.
        Apply();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) Apply();
        // The event is only observed; the box must still handle it itself.
        return false;
    }

private:
    void Apply() {
        const QWidget* panel = box_->parentWidget();
        const QPalette around = panel != nullptr ? panel->palette() : QApplication::palette(box_);
        QPalette own;  // these two roles alone its own: the rest it takes from around, as ever
        bool same = true;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // The source is the surrounding Window colour, not the box's own Base. Shading the
            // box's own colour would darken it further at each event, and the comparison below
            // would never settle.
            own.setColor(group, QPalette::Base, TextBoxBackground(around.color(group, QPalette::Window)));
            own.setColor(group, QPalette::Text, around.color(group, QPalette::WindowText));
            for (const QPalette::ColorRole role : {QPalette::Base, QPalette::Text})
                same = same && own.color(group, role) == box_->palette().color(group, role);
        }
        if (!same) box_->setPalette(own);
    }

    QListWidget* box_;
};

// Rows of a fixed height; InCells also draws each line in cells.
class TextBoxDelegate final : public QStyledItemDelegate {
public:
    TextBoxDelegate(int rowHeight, TextBoxLines lines, QObject* parent)
        : QStyledItemDelegate(parent), rowHeight_(rowHeight), lines_(lines) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), rowHeight_};
    }

    // In cell mode the style first draws the row with its text removed, so background and
    // selection keep their usual look. The characters are then drawn one by one, each centred in
    // its one or two cells.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (lines_ == TextBoxLines::AsText) return QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem row = option;
        initStyleOption(&row, index);
        const QString line = row.text;
        row.text.clear();
        const QWidget* view = row.widget;
        const QStyle* style = view != nullptr ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, view);  // the row without its text

        // Where the style would begin the text.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        const QRectF area = QRectF(row.rect).adjusted(margin, 0, -margin, 0);
        // Disabled is tested first, so a disabled row in an active window still gets the disabled
        // colours.
        const QPalette::ColorGroup group = !(row.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (row.state & QStyle::State_Active) ? QPalette::Active
                                                                                : QPalette::Inactive;
        painter->save();
        painter->setFont(row.font);
        painter->setPen(row.palette.color(
            group, (row.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
        // UCS-4 makes a surrogate pair one element, just as CellEdges() counts it. `edges`
        // therefore has one entry more than `characters`, and edges[i + 1] is valid for the last
        // one.
        const QList<uint> characters = line.toUcs4();
        const QList<qreal> edges = CellEdges(line, row.font);
        for (qsizetype i = 0; i < characters.size(); ++i) {
            const QRectF cells(area.left() + edges[i], area.top(), edges[i + 1] - edges[i], area.height());
            painter->drawText(cells, Qt::AlignCenter,
                              QString::fromUcs4(reinterpret_cast<const char32_t*>(&characters[i]), 1));
        }
        painter->restore();
    }

private:
    int rowHeight_;
    TextBoxLines lines_;
};

}  // namespace

void ReadMarkedPanelsAsGroups() {
    // The static's initializer installs the factory on the first call; later calls find it done.
    static const bool installed = (QAccessible::installFactory(MarkedPanelAsGroup), true);
    (void)installed;
}

// Each component scaled as #efefef becomes #d4d0c8: the warm grey of the form's boxes.
QColor TextBoxBackground(const QColor& window) {
    // Adding 119, half of 239, rounds to the nearest integer. White (255, 255, 255) becomes (226,
    // 222, 213), and no component can exceed 255.
    const auto shade = [](int component, int to) { return (component * to + 119) / 239; };
    return {shade(window.red(), 0xd4), shade(window.green(), 0xd0), shade(window.blue(), 0xc8), window.alpha()};
}

void ShowAsTextBox(QListWidget* box, int rowHeight, TextBoxLines lines) {
    // setItemDelegate() does not take ownership, hence the box as parent. Each call adds another
    // delegate and filter, so one call per box is enough.
    box->setItemDelegate(new TextBoxDelegate(rowHeight, lines, box));
    new PanelPalette(box);
}

// With an ideographic space 16 wide, a cell is 8. For "A中" with widths 9 and 16, the first is
// within 12 and takes one cell, the second takes two, giving edges 0, 8, 24. An empty line gives
// the single edge 0.
QList<qreal> CellEdges(const QString& line, const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal cell = metrics.horizontalAdvance(QChar(0x3000)) / 2;  // half the ideographic space
    QList<qreal> edges{0};
    for (const uint character : line.toUcs4()) {
        const qreal width = metrics.horizontalAdvance(QString::fromUcs4(reinterpret_cast<const char32_t*>(&character), 1));
        edges << edges.back() + (width > 1.5 * cell ? 2 : 1) * cell;
    }
    return edges;
}
