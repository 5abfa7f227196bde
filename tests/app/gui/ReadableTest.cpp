// The window read under other palettes than the light one it was drawn in, and
// the about box's frame at more than one scale (Readable.h).

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QStyle>

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "DarkPalette.h"
#include "FormFixture.h"
#include "Readable.h"

namespace {

// Relative luminance and contrast ratio as WCAG 2 defines them.
double Luminance(const QColor& colour) {
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What an area of a picture is drawn in: its background, the colour most of
// it has, and its text, the colour farthest from that one.
struct Colours {
    QColor background, text;
};
Colours ColoursIn(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    Colours found;
    int most = 0;
    for (const auto& [rgb, count] : counts)
        if (count > most) most = count, found.background = QColor(rgb);
    found.text = found.background;
    for (const auto& [rgb, count] : counts)
        if (Contrast(QColor(rgb), found.background) > Contrast(found.text, found.background)) found.text = QColor(rgb);
    return found;
}

// The application's palette for the length of a test, as a desktop that changes its colours sets it.
class PaletteInForce {
public:
    explicit PaletteInForce(const QPalette& palette) : saved_(QApplication::palette()) {
        QApplication::setPalette(palette);
        QApplication::processEvents();  // the widgets hear of it through the event loop
    }
    ~PaletteInForce() {
        QApplication::setPalette(saved_);
        QApplication::processEvents();
    }

private:
    QPalette saved_;
};

TEST_F(FormTest, EveryPanelAndTextBoxReadsWellUnderLightAndDarkPalettes) {
    WriteUsers({{"Admin", "123", 3}});
    const struct {
        const char* name;
        QPalette palette;
        bool beforeTheWindow;  // else the desktop changes it once the window is there
    } palettes[] = {
        {"light", QApplication::style()->standardPalette(), true},
        {"dark from the start", DarkPalette(), true},
        {"dark once the window is there", DarkPalette(), false},
    };
    for (const auto& [name, palette, beforeTheWindow] : palettes) {
        SCOPED_TRACE(name);
        std::optional<PaletteInForce> inForce;
        if (beforeTheWindow) inForce.emplace(palette);
        Start();
        form->show();
        Login("Admin", "123");
        if (!beforeTheWindow) inForce.emplace(palette);
        const struct {
            QAction* item;
            QWidget* panel;
            std::vector<QWidget*> texts;  // the captions and boxes shown on it
        } panels[] = {
            {form->N3, form->Panel1, {form->Label1, form->Label2}},
            {form->N2, form->Panel2, {form->Label3, form->Label4, form->Label5, form->Label6, form->Label7}},
            {form->N9, form->Panel3, {form->ListBox1->viewport()}},
            {form->N10, form->Panel4, {form->ListBox2->viewport()}},
        };
        for (const auto& shown : panels) {
            shown.item->trigger();
            ASSERT_TRUE(shown.panel->isVisible()) << shown.panel->objectName().toStdString();
            const QImage picture = form->grab().toImage();
            for (QWidget* text : shown.texts) {
                const Colours colours = ColoursIn(picture, QRect(text->mapTo(form.get(), QPoint()), text->size()));
                const QWidget* named = text->objectName().startsWith("qt_") ? text->parentWidget() : text;
                EXPECT_GE(Contrast(colours.text, colours.background), 4.5)
                    << named->objectName().toStdString() << " on " << shown.panel->objectName().toStdString() << ": "
                    << colours.text.name().toStdString() << " on " << colours.background.name().toStdString();
            }
        }
        // The boxes keep their own shade of the panel's colour: #d4d0c8 on the light grey, as drawn.
        const QImage about = form->ListBox1->viewport()->grab().toImage();
        EXPECT_EQ(ColoursIn(about, about.rect()).background.name().toStdString(),
                  TextBoxBackground(palette.color(QPalette::Window)).name().toStdString());
    }
    EXPECT_EQ(TextBoxBackground(QColor(0xef, 0xef, 0xef)).name(), "#d4d0c8");
}

// Each line of the about box is a row of the frame: its closing "＊" must end
// where every other line's does, whatever the width of its half-width "1.0".
TEST_F(FormTest, AboutFrameStaysStraightAtOneAndTwiceTheScale) {
    Start();
    QListWidget* box = form->ListBox1;
    form->N9->trigger();
    form->show();
    const QChar star(0xFF0A);
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        // Measured: at twice the scale the font is drawn at twice its pixel size.
        QFont font = box->font();
        font.setPixelSize(font.pixelSize() * scale);
        std::set<qreal> frameEnds;
        for (int row = 0; row < box->count(); ++row) {
            const QString line = box->item(row)->text();
            const QList<qreal> edges = CellEdges(line, font);
            ASSERT_EQ(edges.size(), line.size() + 1);
            frameEnds.insert(edges[line.lastIndexOf(star) + 1]);
        }
        ASSERT_EQ(frameEnds.size(), 1u);
        EXPECT_EQ(*frameEnds.begin(), std::round(*frameEnds.begin())) << "between two pixels";

        // Drawn: the last ink of each row is in one column.
        QImage picture(box->viewport()->size() * scale, QImage::Format_RGB32);
        picture.setDevicePixelRatio(scale);
        box->viewport()->render(&picture);
        std::set<int> lastInk;
        for (int row = 0; row < box->count(); ++row) {
            const QRect line = box->visualItemRect(box->item(row));
            const QRect area(line.topLeft() * scale, line.size() * scale);
            const QRgb background = picture.pixel(area.topLeft());
            int last = -1;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right() && x < picture.width(); ++x)
                    if (picture.pixel(x, y) != background) last = std::max(last, x);
            lastInk.insert(last);
        }
        EXPECT_EQ(lastInk.size(), 1u) << "the rows end in " << lastInk.size() << " columns";
        EXPECT_GT(*lastInk.begin(), 0);
    }
}

}  // namespace
