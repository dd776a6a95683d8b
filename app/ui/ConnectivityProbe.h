#pragma once

#include <QString>
#include <chrono>

namespace sondrel {

class ViewController;

// The connectivity probe: the probe page fetched as text before every sign-in, creation and join.
class ConnectivityProbe {
public:
    static constexpr std::chrono::milliseconds kDeadline{5000};
    static constexpr const char* kAlertTitle = "Internet connection fail";
    static constexpr const char* kAlertMessage = "Please check your internet connection";
    static constexpr const char* kAlertButton = "Cancel";
    static constexpr int kAlertKind = 100;
    // A settings file that cannot be used is no connection problem: its own alert says what is wrong.
    static constexpr const char* kSettingsAlertTitle = "The settings cannot be used";
    static constexpr const char* kSettingsAlertButton = "OK";
    static constexpr int kSettingsAlertKind = 101;
    static constexpr const char* kNoSettingsLog = "[ERROR] - The settings cannot be used: %1";

    ConnectivityProbe() = delete;

    // Blocks the main thread (serving its event loop) until the page came or the deadline passed;
    // true when a text that is not empty came back. HTTPS pages are checked against the
    // application's root certificate as well as the system's.
    static bool fetch(const QString& url, std::chrono::milliseconds deadline = kDeadline);
    // The probe of a screen: the waiting overlay while it runs, and on failure the alert; true
    // when connected. The page is the settings' probe address; without usable settings the alert
    // gives their reason instead.
    static bool connectedToNetwork(ViewController* screen);
};

} // namespace sondrel
