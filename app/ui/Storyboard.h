#pragma once

#include <QString>

namespace sondrel {

class ViewController;

// The screens and the ways between them: which screen each segue leads to and how it is shown.
class Storyboard {
public:
    static constexpr const char* kLogToNavControler = "logToNavControler";
    static constexpr const char* kCreateToRoom = "createToRoom";
    static constexpr const char* kFindToRoom = "findToRoom";
    static constexpr const char* kMenuToCreate = "menuToCreate";
    static constexpr const char* kMenuToFind = "menuToFind";
    static constexpr const char* kMenuToAbout = "menuToAbout";
    static constexpr const char* kSettingsView = "SettingsView";
    static constexpr const char* kSimpleCell = "simpleCell";

    Storyboard() = delete;

    // The screen made for an identifier (a segue's destination or "SettingsView"); null if unknown.
    static ViewController* instantiateViewControllerWithIdentifier(const QString& identifier);
    // Makes the segue's destination, lets the source prepare it, and shows it.
    static void performSegue(ViewController* source, const QString& identifier);
};

} // namespace sondrel
