#include "platform/runloop/QuitSignals.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSignalCount = int(sizeof kQuitSignals / sizeof kQuitSignals[0]);

// Written by the signal handler, read on the installing thread's loop; -1 while not installed.
int pipeEnds[2] = {-1, -1};
struct sigaction formerActions[kSignalCount];
bool taken[kSignalCount];

volatile sig_atomic_t deadlineExitCode = 1;

extern "C" void onQuitSignal(int number) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal to tell.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = savedErrno;
}

extern "C" void onDeadline(int) {
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, QuitSignals::kDeadlineText, sizeof QuitSignals::kDeadlineText - 1);
    ::_exit(deadlineExitCode);
}

} // namespace

std::unique_ptr<QuitSignals> QuitSignals::install(Handler handler) {
    if (pipeEnds[0] >= 0 || ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        taken[i] = false;
        if (::sigaction(kQuitSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = &onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        taken[i] = ::sigaction(kQuitSignals[i], &action, &formerActions[i]) == 0;
    }
    return std::unique_ptr<QuitSignals>(new QuitSignals(std::move(handler)));
}

QuitSignals::QuitSignals(Handler handler)
    : handler_(std::move(handler)),
      notifier_(std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readPipe(); });
}

QuitSignals::~QuitSignals() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (taken[i]) {
            ::sigaction(kQuitSignals[i], &formerActions[i], nullptr);
            taken[i] = false;
        }
    }
    notifier_.reset();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QuitSignals::readPipe() {
    int first = 0;
    unsigned char numbers[16];
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], numbers, sizeof numbers)) > 0) {
        if (first == 0) {
            first = numbers[0];
        }
    }
    if (first != 0 && !told_) {
        told_ = true;
        if (handler_) {
            handler_(first);
        }
    }
}

void QuitSignals::endProcessAfter(std::chrono::milliseconds delay, int exitCode) {
    deadlineExitCode = exitCode;
    struct sigaction action {};
    action.sa_handler = &onDeadline;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    itimerval timer{};
    const auto ms = std::max<std::chrono::milliseconds::rep>(1, delay.count());
    timer.it_value.tv_sec = time_t(ms / 1000);
    timer.it_value.tv_usec = suseconds_t((ms % 1000) * 1000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

} // namespace tavmesh::platform
