#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QTimer;

namespace sondrel {

class AppDelegate;
class RoomScreenViewController;

// One side of the scripted session of the self-test, driving the screens as a user would: the owner
// signs in, creates the room, waits for the joiner, talks a burst and closes the room once the
// joiner left; the joiner signs in, finds the room in the rooms tab, joins it, waits to hear the
// owner, and leaves. Prints one line per step on stdout and ends the program: 0 when every step
// happened in time.
class SelfTestDriver : public QObject {
    Q_OBJECT
public:
    static constexpr int kDeadlineMilliseconds = 60000;
    static constexpr int kStepMilliseconds = 20;
    static constexpr int kBurstMilliseconds = 1000;
    static constexpr int kPauseMilliseconds = 1000;
    static constexpr int kMaxBursts = 10;
    static constexpr const char* kOwnerRole = "owner";
    static constexpr const char* kJoinerRole = "joiner";

    // spec: "ROLE:ROOM:USER". Null (with the reason) for a bad spec.
    static std::unique_ptr<SelfTestDriver> create(const QString& spec, AppDelegate* delegate,
                                                  const QElapsedTimer& launch, QString* error);

private:
    enum class Step { SignIn, Menu, Room, WaitJoiner, Talking, WaitLeft, Closing, WaitHeard, Done };

    SelfTestDriver(bool owner, QString room, QString user, AppDelegate* delegate, const QElapsedTimer& launch);
    void signInShown();
    void tick();
    void step();
    void finish(int code, const QString& line);
    RoomScreenViewController* roomScreen() const;
    void pressTalkButton(bool down);

    bool owner_;
    QString room_;
    QString user_;
    AppDelegate* delegate_;
    QElapsedTimer launch_;
    QElapsedTimer signInClicked_;
    QElapsedTimer stepTimer_;
    QTimer* timer_;
    Step step_ = Step::SignIn;
    bool busy_ = false;
    int bursts_ = 1;
};

} // namespace sondrel
