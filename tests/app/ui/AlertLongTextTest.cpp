// An alert naming someone with a long name keeps all of its text inside the alert: a name of
// the longest length allowed, with no space to break at, wraps rather than running off the edge.
#include "app/ui/AlertView.h"
#include "app/ui/PhoneWindow.h"

#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

TEST(AlertLongText, ANameOfTheLongestLengthWrapsInsideTheAlert) {
    QWidget window;
    window.resize(PhoneWindow::kWidth, 640);
    const QString name(64, QLatin1Char('w'));
    auto* alert = new AlertView(&window, 0, name, name + QStringLiteral(" asks to join the room."),
                                {QStringLiteral("Yes"), QStringLiteral("No")});
    window.show();
    alert->showAlert();
    if (qEnvironmentVariableIsSet("ALERT_SHOT")) {
        window.grab().save(qEnvironmentVariable("ALERT_SHOT"));
    }
    EXPECT_LE(alert->width(), window.width());
    for (const QLabel* label : alert->findChildren<QLabel*>()) {
        EXPECT_LE(label->minimumSizeHint().width(), label->width()) << label->objectName().toStdString();
        // The label is tall enough for every line its text wraps into.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
    }
}

} // namespace
} // namespace sondrel::test
