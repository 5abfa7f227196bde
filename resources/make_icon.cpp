// Draws the program's icon, a sheet of paper under a padlock, and the icon of
// its sealed files, at the sizes of the hicolor theme: make_icon FOLDER writes
// FOLDER/NxN/apps/xiuling.png and FOLDER/NxN/mimetypes/application-x-xiuling.png.
// The pictures are kept in the repository (packaging/icons); run this only to
// change them:  QT_QPA_PLATFORM=offscreen make_icon packaging/icons

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Drawn on a 256-unit square, scaled to the size asked for. The program's icon
// puts the sheet and the padlock on a tile; the icon of its sealed files
// (application/x-xiuling) is the sheet and the padlock alone, larger.
QImage Icon(int size, bool sealedFile) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    p.setPen(Qt::NoPen);
    if (sealedFile) {
        // The sheet fills the square; its edge in the tile's colour shows against any background.
        p.translate(-48, -37);
        p.scale(1.25, 1.25);
        p.setPen(QPen(QColor(0x14, 0x4f, 0x66), 5));
    } else {
        // The tile: a deep blue-green, lighter at the top.
        QLinearGradient tile(0, 8, 0, 248);
        tile.setColorAt(0, QColor(0x2b, 0x8a, 0x9c));
        tile.setColorAt(1, QColor(0x14, 0x4f, 0x66));
        p.setBrush(tile);
        p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
    }

    // The sheet, its corner folded.
    QPainterPath sheet;
    sheet.moveTo(58, 36);
    sheet.lineTo(150, 36);
    sheet.lineTo(190, 76);
    sheet.lineTo(190, 206);
    sheet.lineTo(58, 206);
    sheet.closeSubpath();
    p.setBrush(QColor(0xf4, 0xf7, 0xf8));
    p.drawPath(sheet);
    p.setPen(Qt::NoPen);
    QPainterPath fold;
    fold.moveTo(150, 36);
    fold.lineTo(150, 76);
    fold.lineTo(190, 76);
    fold.closeSubpath();
    p.setBrush(QColor(0xc9, 0xd6, 0xdb));
    p.drawPath(fold);
    p.setBrush(QColor(0x9f, 0xb4, 0xbc));
    for (int line = 0; line < 4; ++line) p.drawRoundedRect(QRectF(76, 96 + 22 * line, line == 3 ? 60 : 96, 9), 4, 4);

    // The padlock: a shackle and a golden body with a keyhole.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x5b, 0x5f, 0x66), 14, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(150, 118, 56, 64), 0, 180 * 16);
    p.drawLine(QPointF(150, 150), QPointF(150, 162));
    p.drawLine(QPointF(206, 150), QPointF(206, 162));
    QLinearGradient gold(0, 156, 0, 228);
    gold.setColorAt(0, QColor(0xf7, 0xc9, 0x4a));
    gold.setColorAt(1, QColor(0xd9, 0x93, 0x1f));
    p.setPen(Qt::NoPen);
    p.setBrush(gold);
    p.drawRoundedRect(QRectF(132, 156, 92, 72), 12, 12);
    p.setBrush(QColor(0x5b, 0x3a, 0x0a));
    p.drawEllipse(QPointF(178, 184), 9, 9);
    p.drawRoundedRect(QRectF(174, 186, 8, 24), 3, 3);
    return image;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon FOLDER\n");
        return 2;
    }
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        for (const bool sealedFile : {false, true}) {
            const QString folder = QStringLiteral("%1/%2x%2/%3")
                                       .arg(QString::fromLocal8Bit(argv[1]))
                                       .arg(size)
                                       .arg(sealedFile ? QStringLiteral("mimetypes") : QStringLiteral("apps"));
            const QString name = sealedFile ? QStringLiteral("/application-x-xiuling.png") : QStringLiteral("/xiuling.png");
            if (!QDir().mkpath(folder) || !Icon(size, sealedFile).save(folder + name, "PNG")) {
                std::fprintf(stderr, "make_icon: cannot write %s\n", qPrintable(folder));
                return 1;
            }
        }
    }
    return 0;
}
