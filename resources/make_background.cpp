// Draws the window's background picture, a computer-themed montage, and
// saves it as a baseline JPEG:  make_background OUT.jpg
// The picture in this folder was made with it; it is drawn, not downloaded.

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>

namespace {

// The image, the backdrop and the random positions follow these sizes. The globe, monitor and
// keyboard are placed by main in absolute pixels, so a new size does not move them.
constexpr int kWidth = 466;
constexpr int kHeight = 381;

void DrawBackdrop(QPainter& p) {
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0.0, QColor(8, 24, 64));
    sky.setColorAt(0.55, QColor(18, 70, 140));
    sky.setColorAt(1.0, QColor(6, 30, 70));
    p.fillRect(0, 0, kWidth, kHeight, sky);
}

// Traces of a circuit board: right-angled lines ending in pads.
void DrawCircuit(QPainter& p, QRandomGenerator& rng) {
    p.setPen(QPen(QColor(90, 200, 255, 70), 1.4));
    for (int i = 0; i < 38; ++i) {
        QPointF at(rng.bounded(kWidth), rng.bounded(kHeight));
        QPainterPath path(at);
        for (int step = 0; step < 4; ++step) {
            // From 15 to 59 pixels. Even steps run sideways and odd ones up or down, so a trace
            // may leave the picture, where it is clipped.
            const int len = 15 + rng.bounded(45);
            at += (step % 2 == 0) ? QPointF(rng.bounded(2) ? len : -len, 0) : QPointF(0, rng.bounded(2) ? len : -len);
            path.lineTo(at);
        }
        p.drawPath(path);
        p.setBrush(QColor(120, 220, 255, 110));
        p.drawEllipse(at, 2.5, 2.5);
        // drawPath fills with the current brush, so without this the next trace would be a filled
        // shape.
        p.setBrush(Qt::NoBrush);
    }
}

// A globe of meridians and parallels: the world the computers connect.
void DrawGlobe(QPainter& p, QPointF centre, double r) {
    // The glow reaches 1.3 radii and is fully transparent there, so it has no visible rim.
    QRadialGradient glow(centre, r * 1.3);
    glow.setColorAt(0.0, QColor(80, 170, 255, 120));
    glow.setColorAt(1.0, QColor(80, 170, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, r * 1.3, r * 1.3);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(160, 225, 255, 150), 1.2));
    p.drawEllipse(centre, r, r);
    // Each ellipse is a pair of meridians 15 degrees further on, all meeting at the poles: with r
    // = 78 the half-widths go from about 75 down to 20.
    for (int k = 1; k < 6; ++k) p.drawEllipse(centre, r * std::cos(k * M_PI / 12), r);
    for (int k = -2; k <= 2; ++k) {
        const double y = centre.y() + k * r / 3.0;
        // Half the chord at this height, by Pythagoras: for k = 2 it is about 0.745 r, so the
        // parallels end on the outline.
        const double half = std::sqrt(std::max(0.0, r * r - (y - centre.y()) * (y - centre.y())));
        p.drawLine(QPointF(centre.x() - half, y), QPointF(centre.x() + half, y));
    }
}

void DrawMonitor(QPainter& p, QRectF screen) {
    p.setPen(QPen(QColor(30, 30, 40), 2));
    p.setBrush(QColor(200, 205, 215));
    p.drawRoundedRect(screen.adjusted(-10, -10, 10, 10), 6, 6);
    QLinearGradient glass(screen.topLeft(), screen.bottomRight());
    glass.setColorAt(0, QColor(20, 90, 170));
    glass.setColorAt(1, QColor(5, 35, 80));
    p.setBrush(glass);
    p.drawRect(screen);
    // lines of "text" on the screen
    p.setPen(QPen(QColor(140, 230, 160), 2));
    for (int i = 0; i < 6; ++i) {
        const double y = screen.top() + 12 + i * 11;
        // The remainder varies the line ends: 20, 57, 34, 71, 48 and 25 pixels from the left edge.
        p.drawLine(QPointF(screen.left() + 10, y), QPointF(screen.left() + 20 + (i * 37 % 60), y));
    }
    // a padlock: the files are kept safe
    const QPointF lock(screen.center().x() + 28, screen.center().y() + 2);
    p.setPen(QPen(QColor(255, 210, 90), 3));
    p.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree from three o'clock, so this is the upper half.
    // Its ends lie at lock.y() - 9, the top of the body drawn next.
    p.drawArc(QRectF(lock.x() - 9, lock.y() - 20, 18, 22), 0, 180 * 16);
    p.setBrush(QColor(255, 200, 60));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(lock.x() - 13, lock.y() - 9, 26, 20), 3, 3);
    // the stand
    p.setBrush(QColor(170, 175, 185));
    p.setPen(QPen(QColor(30, 30, 40), 2));
    QPolygonF stand;
    stand << QPointF(screen.center().x() - 14, screen.bottom() + 10)
          << QPointF(screen.center().x() + 14, screen.bottom() + 10)
          << QPointF(screen.center().x() + 30, screen.bottom() + 30)
          << QPointF(screen.center().x() - 30, screen.bottom() + 30);
    p.drawPolygon(stand);
}

void DrawKeyboard(QPainter& p, QRectF board) {
    p.setPen(QPen(QColor(30, 30, 40), 2));
    p.setBrush(QColor(190, 195, 205));
    p.drawRoundedRect(board, 5, 5);
    p.setPen(QPen(QColor(120, 125, 135), 1));
    p.setBrush(QColor(230, 232, 238));
    // The pitch of a key, with 8 pixels of margin on both sides: a board 230 wide gives about
    // 15.3, of which 2 are the gap. Rows use fixed heights and need about 36 pixels.
    const double key = (board.width() - 16) / 14.0;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 14; ++col)
            p.drawRect(QRectF(board.left() + 8 + col * key, board.top() + 6 + row * 8, key - 2, 6));
}

void DrawBinary(QPainter& p, QRandomGenerator& rng) {
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(11);
    p.setFont(font);
    for (int i = 0; i < 60; ++i) {
        p.setPen(QColor(120, 255, 170, 40 + rng.bounded(90)));
        QString bits;
        for (int b = 0; b < 8; ++b) bits += rng.bounded(2) ? QLatin1Char('1') : QLatin1Char('0');
        p.drawText(QPointF(rng.bounded(kWidth), rng.bounded(kHeight)), bits);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Drawing text needs the application object. It also takes Qt's own options out of argc before
    // the check below.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_background OUT.jpg\n");
        return 2;
    }
    // The pixels start uninitialized; DrawBackdrop covers them all, so it must come first.
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator rng(1996);  // fixed: the same picture every time
    DrawBackdrop(p);
    // Both random painters draw on one generator, so a change to the numbers used here also
    // changes the digits that follow.
    DrawCircuit(p, rng);
    DrawBinary(p, rng);
    DrawGlobe(p, QPointF(352, 110), 78);
    DrawMonitor(p, QRectF(70, 150, 170, 115));
    DrawKeyboard(p, QRectF(40, 320, 230, 42));
    // Painting must be finished before the image is read for writing.
    p.end();

    QImageWriter writer(QString::fromLocal8Bit(argv[1]), "jpeg");
    writer.setQuality(88);
    writer.setText(QStringLiteral("Description"), QStringLiteral("World Computer Montage"));
    if (!writer.write(image)) {
        std::fprintf(stderr, "make_background: %s\n", qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
