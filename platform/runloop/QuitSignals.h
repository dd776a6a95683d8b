#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tavmesh::platform {

// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), brought into the run loop of the
// thread that installs them: the signal handler only writes the signal's number into a pipe, and a
// socket notifier on that loop reads it and calls the given function with the first of them; later
// ones are not told, the quit being under way. A signal the program was started with ignored
// (nohup; SIGINT in a script's background job) stays ignored.
class QuitSignals {
public:
    using Handler = std::function<void(int signalNumber)>;

    static constexpr char kDeadlineText[] = "the quit took too long: ending without waiting\n";

    // Once per process at a time; null when installed already or when the pipe cannot be made.
    static std::unique_ptr<QuitSignals> install(Handler handler);
    // Gives the signals their former handlers back.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Ends the process with the code once the delay has passed, whatever it is doing then (a quit
    // waiting for a server that does not answer), writing kDeadlineText on stderr: an interval
    // timer whose handler does only that. A later call replaces the deadline.
    static void endProcessAfter(std::chrono::milliseconds delay, int exitCode);

private:
    explicit QuitSignals(Handler handler);
    void readPipe();

    const Handler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool told_ = false;
};

} // namespace tavmesh::platform
