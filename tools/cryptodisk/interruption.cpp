#include "interruption.h"

#include <pthread.h>
#include <string.h>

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

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("Interrupted by ") + (signal == SIGINT ? "Ctrl-C" : ::strsignal(signal))),
      signal_(signal) {}

SignalCatch::SignalCatch() {
    caught = 0;
    struct sigaction action {};
    action.sa_handler = Catch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call returns EINTR
    sigset_t signals;
    sigemptyset(&signals);
    for (std::size_t index = 0; index < std::size(caughtSignals); ++index) {
        ::sigaction(caughtSignals[index], &action, &previousActions[index]);
        sigaddset(&signals, caughtSignals[index]);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &signals, &previousMask);
}

SignalCatch::~SignalCatch() {
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    for (std::size_t index = 0; index < std::size(caughtSignals); ++index)
        ::sigaction(caughtSignals[index], &previousActions[index], nullptr);
}

void SignalCatch::ThrowIfCaught() {
    if (caught != 0) throw Interrupted(caught);
}

}  // namespace cryptodisk
