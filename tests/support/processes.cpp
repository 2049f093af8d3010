/*
 * Lets a test follow a process that its child started: one function waits for a process number to
 * appear in a file, the other for that process to end. Both hand a condition to the same polling
 * loop, which gives up at the limit and reports failure by its return value.
 */
#include <support/processes.hpp>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace cr::test {
namespace {

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    // The state follows the command name in parentheses: "Z" for a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may itself hold ")", so the last one counts: in "42 (a) b) Z 1" the state
    // stands two characters after it.
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
}

template <typename Done>
bool wait_for(std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

pid_t WaitForPidFile(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    pid_t pid = 0;
    wait_for(limit, [&] {
        std::ifstream in(file);
        long value = 0;
        if (in >> value && value > 0) {
            pid = static_cast<pid_t>(value);
        }
        return pid != 0;
    });
    return pid;
}

bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
    // For kill, zero and negative numbers mean process groups, so they are refused here.
    return pid > 0 && wait_for(limit, [pid] { return gone(pid); });
}

}  // namespace cr::test
