#pragma once

#include <QColor>

namespace sondrel {

// The colours that carry a meaning on the screens, in tones under which their text stays readable.
struct AppColors {
    AppColors() = delete;

    // A field whose text is refused: a light red under the field's dark text.
    static QColor refusedField() { return QColor(0xf4, 0xb8, 0xb8); }
    // The row of the member talking: a deep red under white text.
    static QColor talkerRow() { return QColor(0xb7, 0x1c, 0x1c); }
    // The chosen row of a list, under white text: the same whether or not the window is active.
    static QColor chosenRow() { return QColor(0x40, 0x56, 0x6c); }
};

} // namespace sondrel
