#include <cr/framework/terminal/password.hpp>
#include <cr/framework/terminal/prompt.hpp>

#include <csignal>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace cr::fw::terminal {

namespace {

struct termios g_saved_state;

extern "C" void RestoreAndExit(int) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_state);
    _exit(2);
}

}  // namespace

std::optional<std::string> ReadPassword(std::istream& in, std::string& line) {
    if (tcgetattr(STDIN_FILENO, &g_saved_state) != 0) {
        return std::string(std::strerror(errno));
    }
    struct sigaction action {};
    action.sa_handler = RestoreAndExit;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {};
    struct sigaction old_term {};
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    struct termios hidden = g_saved_state;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::optional<std::string> error;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) {
        error = std::string(std::strerror(errno));
    } else {
        error = ReadLine(in, line);
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_state);
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    return error;
}

}  // namespace cr::fw::terminal
