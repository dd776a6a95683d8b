#pragma once

#include <QString>

namespace sondrel {

// Who this instance is: a named profile gives a window its own application-data folder (key store,
// user defaults, the broker's files) and its own device id, so that several instances can run on
// one machine. The device id is a UUID made at first run and kept in that folder, unless given.
class ApplicationProfile {
public:
    static constexpr const char* kFolder = "Sondrel";
    static constexpr const char* kProfilesFolder = "profiles";
    static constexpr const char* kDeviceIDFile = "device-id";

    ApplicationProfile() = delete;

    // Once, before the middleware starts. A null profile keeps the default folders. False (with the
    // reason) for a profile name outside letters, digits, "-" and "_", or a folder that cannot be
    // made or a device id that cannot be kept.
    static bool apply(const QString& profileName, const QString& deviceIDOverride, QString* error);
    static QString profileName();
    // The folder apply chose: the profile's own, or the default one.
    static QString folder();
    static QString deviceID();
    // A device id for this process without any profile (tests).
    static void setDeviceID(const QString& deviceID);
};

} // namespace sondrel
