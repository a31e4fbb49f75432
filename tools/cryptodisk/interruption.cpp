#include "interruption.h"

#include <poll.h>
#include <pthread.h>
#include <string.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace cryptodisk {
namespace {

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t caught = 0;
struct sigaction previousActions[std::size(caughtSignals)];
sigset_t previousMask;

void Catch(int signal) { caught = signal; }

}  // namespace

sigset_t TerminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : caughtSignals) sigaddset(&signals, signal);
    return signals;
}

std::string SignalName(int signal) { return signal == SIGINT ? "Ctrl-C" : std::string("SIG") + ::sigabbrev_np(signal); }

Interrupted::Interrupted(int signal) : std::runtime_error("Interrupted by " + SignalName(signal)), signal_(signal) {}

SignalCatch::SignalCatch() {
    caught = 0;
    struct sigaction action {};
    action.sa_handler = Catch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call returns EINTR
    for (std::size_t index = 0; index < std::size(caughtSignals); ++index)
        ::sigaction(caughtSignals[index], &action, &previousActions[index]);
    // Blocked but for the waits of WaitReadable, which unblock them
    // atomically: a signal between a check and a read is never lost.
    const sigset_t signals = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
}

SignalCatch::~SignalCatch() {
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    for (std::size_t index = 0; index < std::size(caughtSignals); ++index)
        ::sigaction(caughtSignals[index], &previousActions[index], nullptr);
}

void SignalCatch::ThrowIfCaught() {
    if (caught != 0) throw Interrupted(caught);
}

void SignalCatch::WaitReadable(int fd) const {
    sigset_t waiting = previousMask;
    for (const int signal : caughtSignals) sigdelset(&waiting, signal);
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        ThrowIfCaught();
        // A signal can arrive together with readiness: the handler has then
        // run although ppoll reports the descriptor, and the read that follows
        // could block with nothing left to end it.
        if (::ppoll(&watched, 1, nullptr, &waiting) > 0 || errno != EINTR) {
            ThrowIfCaught();
            return;
        }
    }
}

}  // namespace cryptodisk
