#pragma once

#include <QString>

namespace sondrel {

// The device id a profile keeps in its folder: a UUID made at its first start there, kept for that
// folder on this machine. The id is a part of every member address of the profile's person, so two
// live programs must never share it: a copy of the profile in another folder or on another machine
// (its key store taken along, as a person does to sign in from a second machine) makes an id of its
// own at its first start there, and is a member of a room of its own, beside the first.
//
// "device-id" holds the id, as it always did; "device-id.home" what the folder and the machine it
// is kept for are (a digest of the machine's id and the folder's real path, so a copy names neither).
// An id kept before there was a home file stays the folder's own.
class KeptDeviceID {
public:
    static constexpr const char* kFile = "device-id";
    static constexpr const char* kHomeFile = "device-id.home";
    static constexpr const char* kCopiedLine =
        "[INFO] - This profile's device id was kept for another folder or machine: the profile makes one of its own";
    static constexpr const char* kCannotKeep = "cannot keep the device id in %1";
    static constexpr const char* kHomeNotKept = "[WARN] - %1: the device id is kept without its home";

    KeptDeviceID() = delete;

    // The folder's id, made (and kept) when it has none of its own; a null text (with the reason)
    // when a new one cannot be kept.
    static QString readOrMake(const QString& folder, QString* error);
    // What the home file of an id kept for that folder on this machine holds.
    static QString homeOf(const QString& folder);
};

} // namespace sondrel
