#pragma once

#include <QList>
#include <QString>
#include <atomic>
#include <memory>

namespace tavmesh {

// The transports an endpoint may use, in order of preference, as decimal digits read from the least
// significant one: 1 is the direct socket transport, 3 the proxy transport, 0 no transport.
class CommunicationMode {
public:
    static constexpr int kSocket = 1;
    static constexpr int kProxy = 3;

    // A configuration text ("COMM_MODE_PROXY", ...); any other text, absent included, gives 13.
    explicit CommunicationMode(const QString& textMode);
    // Nothing when the value is not a valid mode.
    static std::shared_ptr<CommunicationMode> create(int mode);
    // Not negative, and every decimal digit 1 or 3; 0 is valid.
    static bool isValidMode(int mode);

    int mode() const { return mode_.load(); }
    void setMode(int mode) { mode_.store(mode); }

    // The digits, least significant first: 31 gives 1, 3.
    QList<int> modes() const;
    bool isEqualToMode(const CommunicationMode& other) const { return mode() == other.mode(); }
    bool contains(const CommunicationMode& other) const;
    void addMode(const CommunicationMode& other);
    std::shared_ptr<CommunicationMode> complementaryMode(const CommunicationMode& other) const;
    std::shared_ptr<CommunicationMode> copy() const;

private:
    std::atomic<int> mode_{0};
};

} // namespace tavmesh
