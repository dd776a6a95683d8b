/*
 * Paints the application's icons in code. named turns a file-like name into either a toggle
 * button, which is a coloured tile with a glyph on it, or a plain tab picture; applicationIcon
 * puts the microphone glyph on a dark tile. The shapes are given as fractions of the side, so they
 * scale with the size. No pixmap is kept: each call paints a new one, which in Qt needs an
 * existing QGuiApplication.
 */
#include "app/ui/AppImages.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace sondrel {

namespace {

const QColor kOnColor(0x2e, 0x9e, 0x5b);
const QColor kOffColor(0x6b, 0x70, 0x78);

enum class Glyph { Speaker, Microphone, Beep, Proximity, Lock };

// s is the side of the square in pixels. The pen and brush are left changed on return, so callers
// draw the glyph last.
void drawGlyph(QPainter& p, Glyph glyph, bool on, double s) {
    const QPen pen(Qt::white, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::white);
    switch (glyph) {
    case Glyph::Speaker: {
        QPainterPath cone;
        cone.moveTo(s * 0.22, s * 0.40);
        cone.lineTo(s * 0.34, s * 0.40);
        cone.lineTo(s * 0.50, s * 0.26);
        cone.lineTo(s * 0.50, s * 0.74);
        cone.lineTo(s * 0.34, s * 0.60);
        cone.lineTo(s * 0.22, s * 0.60);
        cone.closeSubpath();
        p.drawPath(cone);
        p.setBrush(Qt::NoBrush);
        if (on) {
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock:
            // 120 degrees from -60 make a bow on the right side, like a wave leaving the cone.
            p.drawArc(QRectF(s * 0.42, s * 0.36, s * 0.2, s * 0.28), -60 * 16, 120 * 16);
            p.drawArc(QRectF(s * 0.40, s * 0.26, s * 0.36, s * 0.48), -60 * 16, 120 * 16);
        }
        break;
    }
    case Glyph::Microphone:
        p.drawRoundedRect(QRectF(s * 0.40, s * 0.20, s * 0.20, s * 0.36), s * 0.1, s * 0.1);
        p.setBrush(Qt::NoBrush);
        // 180 degrees from 180 are the lower half, a cradle whose lowest point, 0.34 + 0.32 =
        // 0.66, is where the stem starts.
        p.drawArc(QRectF(s * 0.32, s * 0.34, s * 0.36, s * 0.32), 180 * 16, 180 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.66), QPointF(s * 0.5, s * 0.78));
        p.drawLine(QPointF(s * 0.40, s * 0.78), QPointF(s * 0.60, s * 0.78));
        break;
    case Glyph::Beep:
        p.drawEllipse(QRectF(s * 0.28, s * 0.58, s * 0.18, s * 0.14));
        p.drawLine(QPointF(s * 0.45, s * 0.64), QPointF(s * 0.45, s * 0.26));
        p.drawLine(QPointF(s * 0.45, s * 0.26), QPointF(s * 0.66, s * 0.34));
        p.setBrush(Qt::NoBrush);
        if (on) {
            p.drawArc(QRectF(s * 0.56, s * 0.44, s * 0.16, s * 0.22), -60 * 16, 120 * 16);
        }
        break;
    case Glyph::Proximity:
        // The brush goes before the body is drawn, unlike in the other glyphs, so the body is an
        // outline.
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.34, s * 0.20, s * 0.24, s * 0.60), s * 0.05, s * 0.05);
        p.drawLine(QPointF(s * 0.42, s * 0.26), QPointF(s * 0.50, s * 0.26));
        if (on) {
            p.drawArc(QRectF(s * 0.56, s * 0.36, s * 0.14, s * 0.20), -60 * 16, 120 * 16);
            p.drawArc(QRectF(s * 0.56, s * 0.30, s * 0.24, s * 0.32), -60 * 16, 120 * 16);
        }
        break;
    case Glyph::Lock:
        p.drawRoundedRect(QRectF(s * 0.30, s * 0.46, s * 0.40, s * 0.32), s * 0.04, s * 0.04);
        p.setBrush(Qt::NoBrush);
        if (on) {
            // Closed: the half ellipse ends at 0.44, and two short legs take it to 0.47, just
            // inside the body, whose top is at 0.46.
            p.drawArc(QRectF(s * 0.36, s * 0.24, s * 0.28, s * 0.40), 0, 180 * 16);
            p.drawLine(QPointF(s * 0.36, s * 0.44), QPointF(s * 0.36, s * 0.47));
            p.drawLine(QPointF(s * 0.64, s * 0.44), QPointF(s * 0.64, s * 0.47));
        } else {
            // Open: the shackle sits higher and to the right, so its one leg, at 0.78, hangs clear
            // of the body, which ends at 0.70.
            p.drawArc(QRectF(s * 0.50, s * 0.18, s * 0.28, s * 0.40), 0, 180 * 16);
            p.drawLine(QPointF(s * 0.78, s * 0.38), QPointF(s * 0.78, s * 0.42));
        }
        break;
    }
    // The lock has a shape of its own for off; the other glyphs get a red stroke across.
    if (!on && glyph != Glyph::Lock) {
        p.setPen(QPen(QColor(0xd9, 0x3f, 0x3f), s * 0.07, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.24, s * 0.24), QPointF(s * 0.76, s * 0.76));
    }
}

QPixmap toggle(Glyph glyph, bool on) {
    const int size = AppImages::kToggleSize;
    QPixmap pixmap(size, size);
    // A new QPixmap has undefined contents, and the rounded tile does not cover the corners, so it
    // is cleared first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? kOnColor : kOffColor);
    p.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), size * 0.2, size * 0.2);
    drawGlyph(p, glyph, on, size);
    return pixmap;
}

QPixmap tab(const QString& which) {
    const int s = AppImages::kTabSize;
    QPixmap pixmap(s, s);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x2b, 0x3a, 0x4a), s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (which == QLatin1String("rooms")) {
        p.drawRect(QRectF(s * 0.18, s * 0.40, s * 0.64, s * 0.44));
        p.drawLine(QPointF(s * 0.10, s * 0.44), QPointF(s * 0.5, s * 0.14));
        p.drawLine(QPointF(s * 0.5, s * 0.14), QPointF(s * 0.90, s * 0.44));
        p.drawRect(QRectF(s * 0.42, s * 0.58, s * 0.16, s * 0.26));
    } else if (which == QLatin1String("users")) {
        p.drawEllipse(QRectF(s * 0.34, s * 0.12, s * 0.32, s * 0.32));
        p.drawArc(QRectF(s * 0.16, s * 0.50, s * 0.68, s * 0.64), 0, 180 * 16);
    } else {
        // named passes only three names, so what is left here is history, drawn as a clock.
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.26));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.60));
    }
    return pixmap;
}

} // namespace

QPixmap AppImages::named(const QString& name) {
    static const QHash<QString, std::pair<Glyph, bool>> toggles{
        {QStringLiteral("btn_spk_on.png"), {Glyph::Speaker, true}},
        {QStringLiteral("btn_spk_off.png"), {Glyph::Speaker, false}},
        {QStringLiteral("btn_mic_on.png"), {Glyph::Microphone, true}},
        {QStringLiteral("btn_mic_off.png"), {Glyph::Microphone, false}},
        {QStringLiteral("btn_bip_on.png"), {Glyph::Beep, true}},
        {QStringLiteral("btn_bip_off.png"), {Glyph::Beep, false}},
        {QStringLiteral("btn_prox_on1.png"), {Glyph::Proximity, true}},
        {QStringLiteral("btn_prox_off1.png"), {Glyph::Proximity, false}},
        {QStringLiteral("btn_lock_on.png"), {Glyph::Lock, true}},
        {QStringLiteral("btn_lock_off.png"), {Glyph::Lock, false}},
    };
    const auto found = toggles.find(name);
    if (found != toggles.end()) {
        // A QHash iterator points at the value, so first is the glyph and second its state; the
        // name is not part of the pair.
        return toggle(found->first, found->second);
    }
    if (name == QLatin1String("rooms.png") || name == QLatin1String("users.png") ||
        name == QLatin1String("history.png")) {
        // Cuts off the ending: rooms.png becomes rooms, as tab expects.
        return tab(name.chopped(4));
    }
    // An unknown name gives a null pixmap; names must match exactly, case included.
    return {};
}

QPixmap AppImages::applicationIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x3a, 0x4a));
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    // Drawn as on, so that no red stroke crosses it.
    drawGlyph(p, Glyph::Microphone, true, size);
    return pixmap;
}

} // namespace sondrel
