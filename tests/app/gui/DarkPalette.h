/*
 * Builds the palette in two passes: first each role for all colour groups at once, then the
 * disabled group's own greys over them. Nothing is read from the desktop, so the result is the
 * same everywhere.
 */
#pragma once
// A dark palette for the Fusion style, as a desktop's dark mode or qt6ct's
// dark colours give it: light text on dark grey, greyed text where disabled.

#include <QColor>
#include <QPalette>

inline QPalette DarkPalette() {
    const QColor window(0x35, 0x35, 0x35), text(0xee, 0xee, 0xee), base(0x2a, 0x2a, 0x2a), greyed(0x80, 0x80, 0x80);
    const QColor highlight(0x2a, 0x82, 0xda);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, greyed);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    // The bevel shades are scaled from the window grey, 0x35 or 53: times 1.5 and 1.25 gives about
    // 79 and 66, divided by 1.5 and 2 about 35 and 26.
    palette.setColor(QPalette::Light, window.lighter(150));
    palette.setColor(QPalette::Midlight, window.lighter(125));
    palette.setColor(QPalette::Mid, window.darker(150));
    palette.setColor(QPalette::Dark, window.darker(200));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight);
    // Must follow the calls above: setColor without a group also writes the disabled group, and
    // would put the light text back over this grey.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, greyed);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, greyed);
    return palette;
}
