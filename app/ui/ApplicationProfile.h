#pragma once

#include <QString>

namespace sondrel {

// Who this instance is: a named profile gives a window its own application-data folder (key store,
// user defaults, the broker's files) and its own device id, so that several instances can run on
// one machine. The device id is a UUID made at first run and kept in that folder, unless given
// (KeptDeviceID).
//
// One live program per profile: the first to start holds a kernel lock on the profile's lock file
// (InstanceLock) until it ends, however it ends. A second start on the profile is told so, and
// reads and writes nothing of the profile's: no device id, no sign-in.
class ApplicationProfile {
public:
    static constexpr const char* kFolder = "Sondrel";
    static constexpr const char* kProfilesFolder = "profiles";
    static constexpr const char* kLockFile = "sondrel.lock";
    // For the screen and the terminal: the profile's name (%1) and, when known, the other program's
    // process (kInUseProcess, else nothing: %2, and %1 of the default profile's).
    static constexpr const char* kInUseTitle = "Profile in use";
    static constexpr const char* kInUseMessage =
        "The profile %1 is open in another Sondrel window%2. Close that window first, or start this one "
        "with another profile.";
    static constexpr const char* kDefaultInUseMessage =
        "Sondrel is open in another window%1 without a profile. Close that window first, or start this "
        "one with a profile of its own (--profile NAME).";
    static constexpr const char* kInUseProcess = " (process %1)";

    ApplicationProfile() = delete;

    // Once, before the middleware starts. A null profile keeps the default folders. False (with the
    // reason) for a profile name outside letters, digits, "-" and "_", or a folder that cannot be
    // made or locked or a device id that cannot be kept. True, with isInUse(), when another program
    // holds the profile.
    static bool apply(const QString& profileName, const QString& deviceIDOverride, QString* error);
    // Another program holds the profile that apply chose: this one must not use it.
    static bool isInUse();
    // What tells so, naming the profile and the other program's process; a null text when not in use.
    static QString inUseMessage();
    static QString profileName();
    // The folder apply chose: the profile's own, or the default one.
    static QString folder();
    static QString deviceID();
    // A device id for this process without any profile (tests).
    static void setDeviceID(const QString& deviceID);
    // Forgets the profile apply chose and lets its lock go (tests).
    static void forget();
};

} // namespace sondrel
