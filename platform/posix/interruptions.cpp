// POSIX: SIGINT, SIGTERM and SIGHUP. The first stops the run between two steps; a second ends the
// process at once, after removing the new file in progress and putting back the inputs moved
// aside, or deleting those whose line is on stable storage (all noted here by NewFile and
// Deletion, where the handler reads them without a lock).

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
// or an allocation: the named file of a NewFile in progress, and the inputs moved aside by the
// Deletions in progress, each with the name it is to be put back under and the visible name it
// is kept under where it cannot be. Notes are linked in before they are published and unlinked
// with one store, so that the handler, which interrupts this thread only, sees a whole list.
char new_file_path[4096];
volatile std::sig_atomic_t new_file_noted = 0;

struct AsideNote {
    PathText aside;
    PathText home;
    PathText kept;
    volatile std::sig_atomic_t settled = 0;  // its line is written out: it goes
    AsideNote* volatile next = nullptr;
    AsideNote* previous = nullptr;
};
AsideNote* volatile asides = nullptr;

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

void* note_aside(const PathText& aside, const PathText& home, const PathText& kept) {
    auto* note = new AsideNote{aside, home, kept};
    note->next = asides;
    if (note->next != nullptr) {
        note->next->previous = note;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    asides = note;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return note;
}

void settle_aside(void* noted, bool settled) noexcept {
    if (noted != nullptr) {
        static_cast<AsideNote*>(noted)->settled = settled ? 1 : 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

void forget_aside(void* noted) noexcept {
    auto* note = static_cast<AsideNote*>(noted);
    if (note == nullptr) {
        return;
    }
    if (note->next != nullptr) {
        note->next->previous = note->previous;
    }
    if (note->previous != nullptr) {
        note->previous->next = note->next;
    } else {
        asides = note->next;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    delete note;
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
    for (const AsideNote* note = asides; note != nullptr; note = note->next) {
        if (note->settled != 0) {
            ::unlink(note->aside.c_str());  // its line says it is deleted
        } else if (put_back(note->aside.c_str(), note->home.c_str()) != 0) {
            // Never hidden where it can be helped: under a visible name of its own.
            static_cast<void>(move_aside(note->aside.c_str(), note->kept.c_str()));
        }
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
