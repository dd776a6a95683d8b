#pragma once

#include "app/ui/ViewController.h"

class QLabel;
class QPushButton;

namespace sondrel {

// The menu: leads to creating a room, finding one, and the about screen.
class CreateOrJoinViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Sondrel";
    static constexpr const char* kLabelText = "Talk in a room: create one, or find one to join.";
    static constexpr const char* kCreateTitle = "Create a room";
    static constexpr const char* kFindTitle = "Find a room";
    static constexpr const char* kAboutTitle = "About";

    explicit CreateOrJoinViewController(QWidget* parent = nullptr);

    QLabel* choseCreateOrJoinLabel() const { return choseCreateOrJoinLabel_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* findButton() const { return find_; }
    QPushButton* aboutButton() const { return about_; }

    // Goes back from the screen this menu led to.
    void done();
    void createOrJoinStats() {}

protected:
    void viewDidLoad() override;

private:
    QLabel* choseCreateOrJoinLabel_;
    QPushButton* create_;
    QPushButton* find_;
    QPushButton* about_;
};

} // namespace sondrel
