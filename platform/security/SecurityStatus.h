#pragma once

namespace tavmesh::platform {

// The platform's status codes for the key store and its neighbours (signed 32-bit).
namespace SecurityStatus {
constexpr int kSuccess = 0;
constexpr int kIo = -36; // the store's file could not be read or written
constexpr int kAllocate = -108;
constexpr int kParam = -50;           // a required argument is missing or malformed
constexpr int kNotAvailable = -25291; // no certificate is stored for that user
constexpr int kAuthFailed = -25293;   // wrong password of a PKCS#12 file
constexpr int kDuplicateItem = -25299;
constexpr int kItemNotFound = -25300;
constexpr int kDecode = -26275; // bytes that are not what they claim
} // namespace SecurityStatus

} // namespace tavmesh::platform
