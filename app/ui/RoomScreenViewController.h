#pragma once

#include "app/model/Room.h"
#include "app/model/RoomCallback.h"
#include "app/ui/AlertView.h"
#include "app/ui/SettingsViewController.h"
#include "app/ui/ViewController.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <memory>

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace sondrel {

class RoomPropertiesThread;

// The screen of a voice room: opens the room when shown, lists the members with the talker and the
// owner marked, talks while the talk button is held, asks the owner about newcomers to a private
// room, shows why the room ended, and leaves it on exit. The room reports to it through a
// RoomCallback (callback()) from any thread; the screen does all of its work on the main thread.
class RoomScreenViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr const char* kErrorTitleKey = "av.error.title";
    static constexpr const char* kRoomInitKey = "av.error.msg.roomInit";
    static constexpr const char* kNameTakenKey = "av.error.msg.nameTaken";
    // No room stands under the name, which another user keeps (a room of the history whose owner went).
    static constexpr const char* kNoRoomKey = "av.error.msg.noRoom";
    static constexpr const char* kRequestTitleKey = "av.request.title";
    static constexpr const char* kRequestMessageKey = "av.request.msg";
    static constexpr const char* kDisconnectTitleKey = "av.disconnect.title";
    static constexpr const char* kDisconnectMessageKey = "av.disconnect.msg";
    static constexpr const char* kRejectTitleKey = "av.reject.title";
    static constexpr const char* kRejectMessageKey = "av.reject.msg";
    static constexpr const char* kQuitTitleKey = "av.quit.title";
    static constexpr const char* kQuitMessageKey = "av.quit.msg";
    static constexpr const char* kNoAnswerTitleKey = "av.noanswer.title";
    static constexpr const char* kNoAnswerMessageKey = "av.noanswer.msg";
    static constexpr const char* kOwnerGoneTitleKey = "av.ownergone.title";
    static constexpr const char* kOwnerGoneMessageKey = "av.ownergone.msg";
    // With the spinner while a joiner waits for the owner's answer.
    static constexpr const char* kAskingOwnerKey = "av.asking.owner.msg";
    static constexpr const char* kYesKey = "YES";
    static constexpr const char* kNoKey = "NO";
    static constexpr const char* kMeKey = "me";
    static constexpr const char* kOK = "OK";
    static constexpr const char* kCancel = "Cancel";
    static constexpr const char* kTalkTitle = "Hold to talk";
    // Shown on the talk button, and why under it, when talking could not start the microphone.
    static constexpr const char* kNoMicrophoneTitle = "No microphone";
    static constexpr const char* kNoMicrophoneMessage = "The sound device does not open: %1";
    static constexpr const char* kNoMicrophoneUnknown = "The sound device does not open.";
    // Shown above the members, and on the talk button, while the room cannot reach the server.
    static constexpr const char* kConnectionLostKey = "av.connection.lost.msg";
    static constexpr const char* kReconnectingKey = "av.connection.lost.button";
    // On the talk button while it waits for others to finish, or for the microphone option.
    static constexpr const char* kOthersTalkingKey = "av.talk.wait.talking";
    static constexpr const char* kMicrophoneOffKey = "av.talk.wait.microphone";
    static constexpr const char* kSettingsTitle = "Settings";
    static constexpr const char* kRemoveTitle = "Remove";
    static constexpr const char* kInitFailedLog = "RoomScreenViewControler init FAILED !";
    static constexpr const char* kNoRoomNameLog = "[ERROR] - No room name to open";
    static constexpr const char* kTouchDownLog = "TouchDown : StartAudio()";
    static constexpr const char* kAlertDelegateLog = "alertView delegate";
    static constexpr const char* kCase0Log = "case 0 : retour à l'écran précédent";
    static constexpr const char* kCase1Log = "case 1 : annuler";
    static constexpr const char* kDefaultLog = "default";
    static constexpr const char* kUserNameLog = "\n[DEBUG] - GlobalClass userName = %1\n\n";
    static constexpr int kDeleteEditingStyle = 1;
    static constexpr int kRowHeight = 44;
    // The fade over the member table each time its rows are drawn again.
    static constexpr const char* kReloadFadeKey = "UITableViewReloadDataAnimationKey";
    static constexpr int kReloadFadeMilliseconds = 300;

    // Why the talk button does not talk now, if it does not.
    enum class TalkWait { None, RoomEnded, NotAdmitted, MicrophoneOff, OthersTalking };

    enum AlertKind {
        kAlertRoomInit = 1,
        kAlertRequest,
        kAlertClosed,
        kAlertRejected,
        kAlertQuit,
        kAlertNoAnswer,
        kAlertOwnerGone
    };

    explicit RoomScreenViewController(QWidget* parent = nullptr);
    ~RoomScreenViewController() override;

    void setRoomName(const QString& roomName) { roomName_ = roomName; }
    QString roomName() const { return roomName_; }
    // What the room reports to.
    std::shared_ptr<RoomCallback> callback() const { return callback_; }

    void viewDidAppear() override;
    void viewWillDisappear() override;

    bool initRoom();
    void createSettringsView();
    void settings();
    void backButton();
    void releaseRoom();
    void getAllMembersReceiversAndUpdateTheTabList();
    void reloadRows();

    // Talking: pressed starts, any release (inside or outside), a disabled button, the window losing
    // focus and the screen hiding stop.
    void touchDown();
    void touchUpInside();
    bool isTalking() const { return talking_; }

    // Whether the room's microphone option lets this member talk; the button follows it.
    void enableMic(bool enable);
    // The room is over for this member (closed, rejected, given up): the button talks no more.
    void endTalk();
    TalkWait talkWait() const;
    void enableMicrophone();
    void disableMicrophone();
    void enableMicrophoneBtn();
    void disableMicrophoneBtn();
    void updatePropStatus(const RoomPropertiesThread& report);

    // The room's reports, on the main thread.
    void userAskToJoinRomm(const QString& memberAddress);
    void userJoinRoom();
    // Who left (null when unknown): a question still open about that person is withdrawn.
    void userLeftRoom(const QString& memberAddress);
    void userCloseRoom();
    void userRejectFromRoom(const QString& memberAddress);
    // The joiner waited in vain: the room is gone, and OK goes back to the menu.
    void ownerDoesNotAnswer();
    // The owner's program went without closing the room: the room is gone, as when it is closed.
    void ownerHasGone();
    void receivingData(bool receiving, const QString& talkerAddress);
    void roomChangeProperty(int property, bool status);
    void voiceDeviceProblem(const QString& problem);
    void serverReachable(bool reachable);

    bool canEditRow(int row) const;
    void commitEditingStyle(int style, int row);
    void alertViewClickedButtonAtIndex(AlertView* alert, int index);

    QListWidget* tableView() const { return tableView_; }
    QPushButton* micBtn() const { return micBtn_; }
    QLabel* micProblemLabel() const { return micProblem_; }
    QLabel* connectionLostLabel() const { return connectionLost_; }
    bool isOffline() const { return offline_; }
    QToolButton* settingsButton() const { return settingsButton_; }
    SettingsViewController* settingsView() const { return settingsView_; }
    QStringList listUserName() const { return listUserName_; }
    QStringList listUserURL() const { return listUserURL_; }
    // The first member still talking and its row; every member talking, and their rows.
    QString speaker() const { return speaker_; }
    int speakerIndex() const { return speakerIndex_; }
    QStringList speakers() const { return speakers_; }
    QList<int> speakerRows() const { return speakerRows_; }
    std::shared_ptr<Room> room() const;
    QList<AlertView*> authorizationAlerts() const;

Q_SIGNALS:
    // The talk button became enabled (the self-test's mark of a room entered).
    void talkButtonEnabled();

protected:
    void viewDidLoad() override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopTalking();
    void showMicrophoneProblem(bool shown);
    // The one place that decides the talk button: whether it may be pressed, and its title and
    // look (no microphone, no server, why it waits, or ready to talk).
    void updateTalkButton();
    void leaveToPreviousScreen();
    // The settings panel slides the screen partly out of the window: the content is laid out in
    // the part still in sight, and each row is as wide as the list.
    void watchSlides();
    void keepContentInSight();
    void fitRowsToWidth();
    void fadeTableReload();
    void showRoomInitAlert();
    // The room ended under this member: nothing said now reaches anyone, and OK goes back.
    void showRoomEnded(int kind, const char* titleKey, const char* messageKey);
    AlertView* makeAlert(int kind, const QString& title, const QString& message, const QStringList& buttons);

    QListWidget* tableView_;
    QPushButton* micBtn_;
    QLabel* micProblem_;
    QString deviceProblem_;
    bool micProblemShown_ = false;
    QLabel* connectionLost_;
    // The room cannot reach the server: nothing said goes out for now.
    bool offline_ = false;
    QToolButton* settingsButton_;
    QString roomName_;
    std::shared_ptr<Room> currentRoom_;
    QStringList listUserName_;
    QStringList listUserURL_;
    QString speaker_;
    int speakerIndex_ = 0;
    QStringList speakers_;
    QList<int> speakerRows_;
    QHash<QString, QPointer<AlertView>> alertViewsAuthorizationMSG_;
    QList<QPointer<AlertView>> closingView_;
    QPointer<SettingsViewController> settingsView_;
    std::shared_ptr<RoomCallback> callback_;
    bool loadAd_ = false;
    bool opened_ = false;
    // Why the last opening failed.
    Room::OpenFailure openFailure_ = Room::OpenFailure::None;
    bool talking_ = false;
    bool micAllowed_ = false;
    bool ended_ = false;
    bool releasing_ = false;
    QPointer<QWidget> watchedWindow_;
    QList<QPointer<QWidget>> watchedSlides_;
    QPointer<QWidget> reloadFade_;
};

} // namespace sondrel
