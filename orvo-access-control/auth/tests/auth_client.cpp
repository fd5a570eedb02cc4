#include "auth_client.h"

#include <libtul/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

AuthChild auth_run_child(const std::vector<std::string> &argv, int deadline_s) {
    AuthChild result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    tul::UniqueFd read_end(fds[0]);
    tul::UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0)
        return result;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{read_end.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ended != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        return result;
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

AuthAnswer auth_http(std::uint16_t port, const char *method, const std::string &path, const char *body,
                     const std::string &cookie) {
    // --path-as-is: the guard is to see the path exactly as written here.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--path-as-is", "--max-time", "10", "-X", method,
                                     "-o", "-", "-w", "\n%{http_code}\n%header{set-cookie}"};
    if (body != nullptr)
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    if (!cookie.empty())
        argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    AuthChild child = auth_run_child(argv, 20);
    AuthAnswer answer;
    const size_t last = child.output.rfind('\n');
    const size_t code = last == std::string::npos || last == 0 ? std::string::npos : child.output.rfind('\n', last - 1);
    if (child.status != 0 || code == std::string::npos)
        return answer;
    answer.status = std::atoi(child.output.c_str() + code + 1);
    answer.set_cookie = child.output.substr(last + 1);
    answer.body = child.output.substr(0, code);
    answer.json.reset(tul_type_json_parse(answer.body.c_str(), static_cast<int32_t>(answer.body.size())));
    return answer;
}
