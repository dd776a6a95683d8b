/*
 * Declares a screen that turns typed text into the name of a room to open, with roomName_ carrying
 * the accepted name from submitButton to prepareForSegue. The field and the button are children of
 * the screen and are deleted with it.
 */
#pragma once

#include "app/ui/ViewController.h"

class QLineEdit;
class QPushButton;

namespace sondrel {

// The create-room screen: a checked room name leads to the room screen, which opens (or joins) it.
class CreateChannelViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Create a room";
    static constexpr const char* kPlaceholder = "Room name";
    static constexpr const char* kSubmitTitle = "Create";
    static constexpr const char* kInvalidNameLog = "[ERROR] - Invalide caracters in the channel name user entry";
    static constexpr const char* kCreationProblemLog =
        "[ERROR] - Problem (syntax or connection) during the room cration";
    static constexpr int kAlertBadName = 1;

    explicit CreateChannelViewController(QWidget* parent = nullptr);

    // Logs a refused name but shows nothing; the alert is up to submitButton.
    bool checkSytax(const QString& text) const;
    bool connectedToNetwork();
    void submitButton();
    // Empty until a name has passed both checks; a later refused entry leaves the former name in
    // place.
    QString roomName() const { return roomName_; }
    QLineEdit* channelNameField() const { return channelNameField_; }
    QPushButton* createButton() const { return submit_; }

    void prepareForSegue(const QString& identifier, ViewController* destination) override;

protected:
    void viewDidLoad() override;

private:
    void showNameAlert();
    QString roomName_;
    QLineEdit* channelNameField_;
    QPushButton* submit_;
};

} // namespace sondrel
