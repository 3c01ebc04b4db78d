// Counts the system calls that a piece of work makes, so that a speed ratio can be printed
// beside the count that explains it. The work runs in a child process that the caller traces
// with ptrace, one stop per call: the count is exact, needs no tool on the machine, and does
// not depend on how the C library buffers. Used by the benchmarks and by the tests that bound
// a count. Linux x86-64 only, as the plug-in.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/reg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

struct SyscallCount {
    bool counted = false;  // false: tracing was refused or the work failed; why says which
    bool refused = false;  // the machine would not let the child be traced (nothing ran)
    std::string why;
    uint64_t total = 0;  // every system call of the work
    uint64_t reads = 0;  // read, pread64, readv, preadv
    uint64_t seeks = 0;  // lseek
};

// Runs work in a forked child and counts its system calls, from its first to its last
// statement. The child ends with _exit: work must not need to return anything but its
// success (false makes the count fail) and runs on the calling thread's copy of the process.
inline SyscallCount CountSyscalls(const std::function<bool()>& work) {
    SyscallCount count;
    // The markers that bracket the work: no C library function makes this call with these values.
    constexpr long MARKER = SYS_getppid;
    const pid_t child = fork();
    if (child < 0) {
        count.why = std::string("fork: ") + strerror(errno);
        return count;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
        raise(SIGSTOP);
        syscall(MARKER);
        const bool done = work();
        syscall(MARKER);
        _exit(done ? 0 : 3);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        count.refused = WIFEXITED(status) && WEXITSTATUS(status) == 2;
        count.why = count.refused ? "ptrace refused" : "the child did not stop";
        if (!WIFEXITED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        return count;
    }
    void* const options = reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
        count.refused = true;
        count.why = std::string("ptrace: ") + strerror(errno);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return count;
    }
    int markers = 0;
    bool entering = true;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0) break;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) break;
        signal = 0;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // the child's own signal goes on to it
            continue;
        }
        // Syscall stops come in pairs, entry then exit; the number is read at the entry.
        if (entering) {
            const long number = ptrace(PTRACE_PEEKUSER, child, reinterpret_cast<void*>(8 * ORIG_RAX), nullptr);
            if (number == MARKER) {
                ++markers;
            } else if (markers == 1) {
                ++count.total;
                if (number == SYS_read || number == SYS_pread64 || number == SYS_readv || number == SYS_preadv)
                    ++count.reads;
                if (number == SYS_lseek) ++count.seeks;
            }
        }
        entering = !entering;
    }
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    count.counted = markers == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!count.counted) count.why = markers == 2 ? "the work failed" : "the work did not run to its end";
    return count;
}

// "12 (3 read, 4 lseek)", or why nothing was counted.
inline std::string SyscallText(const SyscallCount& count) {
    if (!count.counted) return "not counted (" + count.why + ")";
    return std::to_string(count.total) + " (" + std::to_string(count.reads) + " read, " + std::to_string(count.seeks) +
           " lseek)";
}
