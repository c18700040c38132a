// POSIX: SIGINT, SIGTERM and SIGHUP. The first stops the run between two steps; a second ends the
// process at once, after removing the new file in progress and putting back an input moved aside
// (both noted here by NewFile and Deletion, where the handler reads them without a lock).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"
#include "posix_support.hpp"

namespace kestrin::platform {

namespace {

// What a second signal must not leave behind, kept where its handler can read it without a lock
// or an allocation: the named file of a NewFile in progress, and an input moved aside by a
// Deletion in progress, with the name it is to be put back under.
char new_file_path[4096];
volatile std::sig_atomic_t new_file_noted = 0;
char aside_path[4096];
char aside_home[4096];
volatile std::sig_atomic_t aside_noted = 0;

bool note_path(char* out, std::size_t room, const PathText& path) {
    if (path.size() >= room) {
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

void note_new_file(const PathText& temporary) {
    if (note_path(new_file_path, sizeof new_file_path, temporary)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        new_file_noted = 1;
    }
}

void forget_new_file() {
    new_file_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void note_aside(const PathText& aside, const PathText& home) {
    if (note_path(aside_path, sizeof aside_path, aside) &&
        note_path(aside_home, sizeof aside_home, home)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        aside_noted = 1;
    }
}

void forget_aside() {
    aside_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

namespace {

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void on_interruption(int signal) {
    if (noted_signal == 0) {
        noted_signal = signal;
        return;
    }
    // The second one: nothing more is waited for, only no trace is left, and no input lost.
    if (new_file_noted != 0) {
        ::unlink(new_file_path);
    }
    if (aside_noted != 0) {
        rename_no_replace(aside_path, aside_home);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered as this handler returns
}

}  // namespace

void catch_interruptions() {
    struct sigaction action = {};
    action.sa_handler = on_interruption;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before = {};
        // A signal that whoever started the program ignores (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaddset(&action.sa_mask, signal);
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&action.sa_mask, signal) == 1) {
            ::sigaction(signal, &action, nullptr);
        }
    }
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

void ignore_interruptions() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now = {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == on_interruption) {
            ::signal(signal, SIG_IGN);
        }
    }
}

int interruption() { return noted_signal; }

void end_interrupted(int signal) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace kestrin::platform
