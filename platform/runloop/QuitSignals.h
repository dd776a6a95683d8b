#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;
class QThread;

namespace tavmesh::platform {

// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), brought into the run loop of the
// thread that installs them: the signal handler only writes the signal's number into two pipes. A
// socket notifier on that loop reads the first and calls the given function with the first signal;
// later ones are not told, the quit being under way. A thread of its own ("quit deadline") reads the
// second and, from that signal on, ends the process with kExitCodeBase + the signal's number once the
// deadline has passed, whatever it is doing then (a quit waiting for a server that does not answer,
// a loop too busy to see the first pipe). A signal the program was started with ignored (nohup;
// SIGINT in a script's background job) stays ignored.
class QuitSignals {
public:
    using Handler = std::function<void(int signalNumber)>;

    static constexpr char kDeadlineText[] = "the quit took too long: ending without waiting\n";
    // A shell's code for an end by a signal: this plus the signal's number.
    static constexpr int kExitCodeBase = 128;

    // Once per process at a time; null when installed already or when the pipes cannot be made.
    static std::unique_ptr<QuitSignals> install(Handler handler, std::chrono::milliseconds deadline);
    // Gives the signals their former handlers back and calls the deadline off.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    QuitSignals(Handler handler, std::chrono::milliseconds deadline);
    void readPipe();

    const Handler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QThread* deadlineThread_;
    bool told_ = false;
};

} // namespace tavmesh::platform
