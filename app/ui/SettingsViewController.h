#pragma once

#include "app/ui/ViewController.h"

#include <QPixmap>
#include <QPointer>

class QLabel;
class QToolButton;

namespace sondrel {

class RoomScreenViewController;

// The room's settings panel: five toggles and the exit button. A toggle asks the room to change its
// option and shows the new state only when the room reports it back.
class SettingsViewController : public ViewController {
    Q_OBJECT
public:
    // Wide enough for each toggle's name under its picture.
    static constexpr int kWidth = 96;
    static constexpr const char* kTagProperty = "tag";
    static constexpr const char* kExitTitle = "Exit";
    // The toggles' names, under their pictures.
    static constexpr const char* kSpeakerTitle = "Speaker";
    static constexpr const char* kMicrophoneTitle = "Microphone";
    static constexpr const char* kBeepsTitle = "Beeps";
    static constexpr const char* kProximityTitle = "Proximity";
    static constexpr const char* kPrivateTitle = "Private";
    static constexpr const char* kDeviceProblemText = "No sound device";

    explicit SettingsViewController(QWidget* parent = nullptr);

    void setDelegate(RoomScreenViewController* roomView);
    QToolButton* speaker() const { return speaker_; }
    QToolButton* microphone() const { return microphone_; }
    QToolButton* bip() const { return bip_; }
    QToolButton* proximity() const { return proximity_; }
    QToolButton* prive() const { return prive_; }
    QToolButton* exitButton() const { return exit_; }
    QLabel* deviceProblemLabel() const { return deviceProblem_; }

    void isSpeaker(QToolButton* sender);
    void isMicro(QToolButton* sender);
    void isBip(QToolButton* sender);
    void isProx(QToolButton* sender);
    void isPrivate(QToolButton* sender);
    void Exit();

    static int tagOf(const QToolButton* button);
    bool isBtnEnabled(const QToolButton* button) const;
    // Codes 0 to 4 set the toggle's tag and picture; other codes are ignored.
    void roomChangeProperty(int property, bool status);
    // A null text hides the notice.
    void showDeviceProblem(const QString& problem);

    // Loads the panel (its widgets and pictures) at once.
    void loadPanel() { loadViewIfNeeded(); }

protected:
    void viewDidLoad() override;

private:
    struct Toggle {
        QToolButton* button;
        QPixmap on;
        QPixmap off;
    };
    void setToggle(const Toggle& toggle, bool on);
    QToolButton* makeToggle(const char* title, const QString& tooltip);

    QPointer<RoomScreenViewController> roomView_;
    QToolButton* speaker_ = nullptr;
    QToolButton* microphone_ = nullptr;
    QToolButton* bip_ = nullptr;
    QToolButton* proximity_ = nullptr;
    QToolButton* prive_ = nullptr;
    QToolButton* exit_ = nullptr;
    QLabel* deviceProblem_ = nullptr;
    Toggle toggles_[5] = {};
};

} // namespace sondrel
