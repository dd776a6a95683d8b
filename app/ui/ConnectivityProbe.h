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
    static constexpr const char* kNoSettingsLog = "[ERROR] - No probe address: %1";

    ConnectivityProbe() = delete;

    // Blocks the main thread (serving its event loop) until the page came or the deadline passed;
    // true when a text that is not empty came back. HTTPS pages are checked against the
    // application's root certificate as well as the system's.
    static bool fetch(const QString& url, std::chrono::milliseconds deadline = kDeadline);
    // The probe of a screen: the waiting overlay while it runs, and on failure the alert; true
    // when connected. The page is the settings' probe address.
    static bool connectedToNetwork(ViewController* screen);
};

} // namespace sondrel
