#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <memory>

class QTimer;

namespace sondrel {

class AppDelegate;
class RoomScreenViewController;

// Walks through every screen as a user would and saves a picture of the window at each
// (QWidget::grab): sign-in, menu, about, create, the room with a newcomer's admission alert, the room
// with a talker, the room that lost the server while the talk button is held, its settings panel,
// and the find screen's three tabs. Another member must join the
// room it makes, and another room must exist, for those pictures to show them; both are the
// caller's. Prints one line per picture and ends the program: 0 when every picture was saved.
class ScreenshotDriver : public QObject {
    Q_OBJECT
public:
    static constexpr int kDeadlineMilliseconds = 90000;
    static constexpr int kStepMilliseconds = 20;
    static constexpr int kSettleMilliseconds = 600;
    static constexpr const char* kUser = "anna";

    // spec: "FOLDER:ROOM".
    static std::unique_ptr<ScreenshotDriver> create(const QString& spec, AppDelegate* delegate, QString* error);

private:
    enum class Step { Start, Menu, Room, Admission, Member, Talker, ConnectionLost, Panel, Leaving, Find, Done };

    ScreenshotDriver(QString folder, QString room, AppDelegate* delegate);
    void tick();
    void step();
    bool grab(const QString& name);
    bool settled();
    void finish(int code, const QString& line);
    RoomScreenViewController* roomScreen() const;

    QString folder_;
    QString room_;
    AppDelegate* delegate_;
    QTimer* timer_;
    QElapsedTimer settle_;
    Step step_ = Step::Start;
    bool busy_ = false;
    bool settling_ = false;
    QString newcomer_;
};

} // namespace sondrel
