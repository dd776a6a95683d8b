#pragma once

#include <QPixmap>
#include <QString>

namespace sondrel {

// The application's pictures, drawn here by name: the find screen's tab images and the settings
// toggles' on and off pictures. An unknown name gives a null picture.
class AppImages {
public:
    static constexpr int kToggleSize = 56;
    static constexpr int kTabSize = 28;

    AppImages() = delete;

    static QPixmap named(const QString& name);
    // The application's icon, for its window.
    static QPixmap applicationIcon(int size);
};

} // namespace sondrel
