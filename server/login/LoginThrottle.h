#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tavmesh::server {

// Holds back password logins after failures, so that a password cannot be guessed at line speed.
// Failures are counted per source address (SourceAddress: an IPv6 one by its network) and per
// name, each in a window opened by its first failure. An address with too many is held back
// whatever it sends, for the rest of its window. A name with too many (from however many
// addresses) is held back only for the addresses that failed lately: whoever signs in from another
// address with the right password never pays for someone else's guesses. Held-back attempts are
// not checked and not counted. Both tables are bounded; a full one forgets its oldest entry.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int kMaxFailuresPerAddress = 5;
    static constexpr int kMaxFailuresPerName = 20;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr qsizetype kMaxAddresses = 10000;
    static constexpr qsizetype kMaxNames = 1000;

    struct Limits {
        int maxFailuresPerAddress = kMaxFailuresPerAddress;
        int maxFailuresPerName = kMaxFailuresPerName;
        std::chrono::seconds window = kWindow;
        qsizetype maxAddresses = kMaxAddresses;
        qsizetype maxNames = kMaxNames;
    };
    // What one failure started, each once per window: for one log line per burst.
    struct Started {
        bool addressHeld = false;
        bool nameHeld = false;
    };

    LoginThrottle();
    LoginThrottle(Limits limits, Now now);
    const Limits& limits() const { return limits_; }

    // Whether a password login for the name from the address is to be checked at all.
    bool admits(const QString& name, const QString& address);
    // Counts a failed login. A null name counts against the address only: one that has no
    // password to guess.
    Started failed(const QString& name, const QString& address);

private:
    // Failure counts by key, each in its own window; the keys in the order their windows end.
    class Table {
    public:
        explicit Table(qsizetype maxEntries) : maxEntries_(maxEntries) {}
        // The failures in the key's current window, 0 when it has none.
        int failures(const QString& key, Clock::time_point now) const;
        // Counts one more; the failures in the window now.
        int add(const QString& key, Clock::time_point now, std::chrono::seconds window);

    private:
        struct Entry {
            int failures;
            Clock::time_point windowEnd;
        };
        void forgetEnded(Clock::time_point now);
        void forgetOldest();
        bool eraseIfCurrent(const std::pair<QString, Clock::time_point>& item);

        const qsizetype maxEntries_;
        QHash<QString, Entry> entries_;
        std::deque<std::pair<QString, Clock::time_point>> order_;
    };

    const Limits limits_;
    const Now now_;
    std::mutex mutex_;
    Table addresses_;
    Table names_;
};

} // namespace tavmesh::server
