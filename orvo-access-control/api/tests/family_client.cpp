#include "family_client.h"

#include "memory_entity.h"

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

ChildResult run_child(const std::vector<std::string> &argv, int deadline_s) {
    ChildResult result;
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
        ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    // The output may end a moment before the process does.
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

HttpAnswer http(const char *method, const std::string &path, const char *body) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-X", method, "-o", "-", "-w",
                                     "\n%{http_code}"};
    if (body != nullptr) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(family_server_port()) + path);
    ChildResult child = run_child(argv, 20);
    HttpAnswer answer;
    // curl writes a newline and the status after the body, so the last newline is the cut even
    // when the body has newlines of its own.
    const size_t cut = child.output.rfind('\n');
    // A failed curl leaves status 0, which no HTTP answer has.
    if (child.status != 0 || cut == std::string::npos)
        return answer;
    answer.status = std::atoi(child.output.c_str() + cut + 1);
    answer.body = child.output.substr(0, cut);
    answer.json.reset(tul_type_json_parse(answer.body.c_str(), static_cast<int32_t>(answer.body.size())));
    return answer;
}
