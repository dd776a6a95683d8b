/*
 * Turns termination signals into one handler call on the event loop, backed by a deadline that
 * ends the process if the shutdown takes too long. The signal handler writes the signal's number
 * to two pipes: one wakes a socket notifier on the installing thread, the other a watching thread
 * that starts counting. Destroying the object before the deadline calls the exit off. Pipes and
 * saved actions are file-level state, since a signal handler gets no object, so one instance can
 * be installed at a time.
 */
#include "platform/runloop/QuitSignals.h"

#include "platform/runloop/RaceAnnotations.h"

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSignalCount = int(sizeof kQuitSignals / sizeof kQuitSignals[0]);
constexpr const char* kDeadlineThreadName = "quit deadline";

// Written by the signal handler: the loop's pipe and the deadline's; -1 while not installed.
int loopPipe[2] = {-1, -1};
int deadlinePipe[2] = {-1, -1};
struct sigaction formerActions[kSignalCount];
// An entry of formerActions holds something to restore only where this is true.
bool taken[kSignalCount];

// May interrupt any code, so it keeps to async-signal-safe calls and puts back the errno that
// write may change. The pipes are non-blocking, so it cannot hang here.
extern "C" void onQuitSignal(int number) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal to tell.
    [[maybe_unused]] ssize_t written = ::write(loopPipe[1], &byte, 1);
    written = ::write(deadlinePipe[1], &byte, 1);
    errno = savedErrno;
}

void closePipe(int (&ends)[2]) {
    for (int& end : ends) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

// The deadline thread: waits for a signal, then for the deadline, and ends the process; returns
// when the write end is closed first (the program ended, or a test gave the signals back).
void watchDeadline(int in, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    // Zero means no signal yet: poll then waits without limit and `end` is not read.
    int number = 0;
    Clock::time_point end;
    for (;;) {
        int timeout = -1;
        if (number != 0) {
            // Rounded up, so that with 0.4 ms left poll waits 1 ms instead of spinning on a zero
            // time-out.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                [[maybe_unused]] const ssize_t written =
                    ::write(STDERR_FILENO, QuitSignals::kDeadlineText, sizeof QuitSignals::kDeadlineText - 1);
                ::_exit(QuitSignals::kExitCodeBase + number);
            }
            timeout = int(left);
        }
        pollfd p{in, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        unsigned char byte = 0;
        const ssize_t count = ::read(in, &byte, 1);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
        // Later signals are read but do not move the deadline or change the exit code, which for
        // SIGTERM (15) is kExitCodeBase + 15.
        if (count == 1 && number == 0) {
            number = byte;
            end = Clock::now() + deadline;
        }
    }
}

// Joined through QThread::wait, which the thread sanitizer does not see.
void watchDeadlineThenHandOff(int in, std::chrono::milliseconds deadline) {
    watchDeadline(in, deadline);
    handOff(deadlinePipe);
}

} // namespace

std::unique_ptr<QuitSignals> QuitSignals::install(Handler handler, std::chrono::milliseconds deadline) {
    // An open loop pipe doubles as the mark that an instance exists.
    if (loopPipe[0] >= 0) {
        return nullptr;
    }
    if (::pipe2(loopPipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(deadlinePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Either call may have failed; ends that were not opened are still -1 and are skipped.
        closePipe(loopPipe);
        closePipe(deadlinePipe);
        return nullptr;
    }
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        taken[i] = false;
        // A signal the process was started to ignore stays ignored, as SIGHUP is under nohup.
        if (::sigaction(kQuitSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = &onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        taken[i] = ::sigaction(kQuitSignals[i], &action, &formerActions[i]) == 0;
    }
    return std::unique_ptr<QuitSignals>(new QuitSignals(std::move(handler), deadline));
}

QuitSignals::QuitSignals(Handler handler, std::chrono::milliseconds deadline)
    : handler_(std::move(handler)),
      notifier_(std::make_unique<QSocketNotifier>(loopPipe[0], QSocketNotifier::Read)),
      deadlineThread_(QThread::create(watchDeadlineThenHandOff, deadlinePipe[0], deadline)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPipe(); });
    deadlineThread_->setObjectName(QLatin1String(kDeadlineThreadName));
    deadlineThread_->start();
}

QuitSignals::~QuitSignals() {
    // The former actions come back first, so that a signal arriving later no longer reaches for
    // pipes about to close.
    for (int i = 0; i < kSignalCount; ++i) {
        if (taken[i]) {
            ::sigaction(kQuitSignals[i], &formerActions[i], nullptr);
            taken[i] = false;
        }
    }
    // Must go before the descriptor it watches is closed.
    notifier_.reset();
    // The deadline thread sees the end of its pipe and returns.
    ::close(deadlinePipe[1]);
    // Keeps closePipe below from closing this number a second time. The read end stays open until
    // the thread, which polls it, has been joined.
    deadlinePipe[1] = -1;
    deadlineThread_->wait();
    takeOver(deadlinePipe);
    delete deadlineThread_;
    closePipe(deadlinePipe);
    closePipe(loopPipe);
}

void QuitSignals::readPipe() {
    int first = 0;
    unsigned char numbers[16];
    ssize_t count = 0;
    // Emptied fully, or the notifier would fire again. The first byte counts: SIGINT then SIGTERM
    // (2, 15) reports 2.
    while ((count = ::read(loopPipe[0], numbers, sizeof numbers)) > 0) {
        if (first == 0) {
            first = numbers[0];
        }
    }
    if (first != 0 && !told_) {
        // Set before the call, so a signal read while the handler runs a nested event loop does
        // not enter it again.
        told_ = true;
        if (handler_) {
            handler_(first);
        }
    }
}

} // namespace tavmesh::platform
