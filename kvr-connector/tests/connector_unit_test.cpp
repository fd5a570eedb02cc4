// The connector's checks of what the platform sends, the ssh command line,
// the meaning of ssh's end and the key files' modes.
#include "keys/keys.h"
#include "platform/node.h"
#include "tunnel/ssh.h"

#include <temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace {

using namespace connector;

const std::string kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7";

std::string answer(const std::string &overrides) {
    return R"({"result": true, "port": 40022, "ipv4": "10.1.2.3", "ipv6": "::1", "serverport": 2222, "hostkey": ")" +
           kKey + "\"" + overrides + "}";
}

TEST(ConnectorNode, EveryValueThatReachesSshIsChecked) {
    struct Case {
        std::string body;
        NodeAnswer expected;
    } cases[] = {
        {answer(""), NodeAnswer::ok},
        {R"({"result": false})", NodeAnswer::no_access},
        {R"({"result": true, "port": 40022})", NodeAnswer::malformed},
        {"not json", NodeAnswer::malformed},
        // json-c keeps the last of repeated keys: each override replaces one value.
        {answer(R"(, "port": 0)"), NodeAnswer::malformed},
        {answer(R"(, "port": 65536)"), NodeAnswer::malformed},
        {answer(R"(, "serverport": -1)"), NodeAnswer::malformed},
        {answer(R"(, "port": "40022")"), NodeAnswer::malformed},
        {answer(R"(, "ipv4": "10.1.2.3 -oProxyCommand=x")"), NodeAnswer::malformed},
        {answer(R"(, "ipv4": "-oProxyCommand=touch")"), NodeAnswer::malformed},
        {answer(R"(, "ipv4": "node.example")"), NodeAnswer::malformed},
        {answer(R"(, "hostkey": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7\n[evil]:22 ssh-rsa AAAAB3NzaC1yc2EAAAAD")"),
         NodeAnswer::malformed},
        {answer(R"(, "hostkey": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7\r")"), NodeAnswer::malformed},
        {answer(R"(, "hostkey": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 comment")"), NodeAnswer::malformed},
        {answer(R"(, "hostkey": "")"), NodeAnswer::malformed},
        {answer(R"(, "hostkey": "ssh rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7")"), NodeAnswer::malformed},
        {answer(R"(, "hostkey": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPWzM7e0bBBm6kSEOR3m1Mn0lHh9Fp5+0JmD3cV5X9Gi")"),
         NodeAnswer::ok},
    };
    for (const Case &c : cases) {
        Node node;
        EXPECT_EQ(parse_node(c.body, node), c.expected) << c.body;
    }
    // A NUL inside the key text must not cut the check short.
    Node node;
    EXPECT_EQ(parse_node(answer(R"(, "hostkey": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7\u0000\nx y")"), node),
              NodeAnswer::malformed);
}

TEST(ConnectorNode, KnownHostsIsOneLine) {
    Node node;
    ASSERT_EQ(parse_node(answer(""), node), NodeAnswer::ok);
    EXPECT_EQ(known_hosts_line(node), "[10.1.2.3]:2222 " + kKey + "\n");
}

TEST(ConnectorSsh, ArgumentVectorCarriesTheNodeAndTheIdentity) {
    Settings s;
    s.ssh_path = "/usr/bin/ssh";
    s.identity_file = "/etc/kvr/id_rsa";
    s.known_hosts_file = "/root/.ssh/known_hosts";
    Node node;
    ASSERT_EQ(parse_node(answer(""), node), NodeAnswer::ok);
    const std::vector<std::string> argv = ssh_arguments(s, node, "orvhw002", "ab12cd34");
    const std::vector<std::string> head = {"/usr/bin/ssh", "-p", "2222", "-R", "0.0.0.0:40022:localhost:80",
                                           "-i", "/etc/kvr/id_rsa", "-N"};
    ASSERT_GT(argv.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + head.size()), head);
    EXPECT_EQ(argv.back(), "orvhw002.ab12cd34@10.1.2.3");
    for (const char *option : {"ServerAliveInterval 30", "ServerAliveCountMax 2", "HostKeyAlgorithms=+ssh-rsa",
                               "PubkeyAcceptedKeyTypes=+ssh-rsa", "UserKnownHostsFile /root/.ssh/known_hosts",
                               "StrictHostKeyChecking yes"}) {
        bool found = false;
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            found = found || (argv[i] == "-o" && argv[i + 1] == option);
        EXPECT_TRUE(found) << option;
    }
}

int exited(int code) { return (code & 0xff) << 8; }
int signalled(int sig) { return sig & 0x7f; }

TEST(ConnectorSsh, ExitTable) {
    ASSERT_TRUE(WIFEXITED(exited(3)) && WEXITSTATUS(exited(3)) == 3);
    ASSERT_TRUE(WIFSIGNALED(signalled(SIGHUP)) && WTERMSIG(signalled(SIGHUP)) == SIGHUP);
    struct Case {
        int status;
        SshEnd end;
        const char *message;
    } cases[] = {
        {exited(255), SshEnd::restart, "OpenSSH exited with error status 255, restarting the Nimbra connection\n"},
        {exited(1), SshEnd::restart, "OpenSSH exited with error status 1, restarting the Nimbra connection\n"},
        {exited(0), SshEnd::exit, "OpenSSH exited with status 0, KVR-Connector is exiting\n"},
        {exited(2), SshEnd::exit, "OpenSSH exited with status 2, KVR-Connector is exiting\n"},
        {signalled(SIGTERM), SshEnd::exit, "OpenSSH exited on signal 15, KVR-Connector will also exit\n"},
        {signalled(SIGINT), SshEnd::exit, "OpenSSH exited on signal 2, KVR-Connector will also exit\n"},
        {signalled(SIGKILL), SshEnd::exit, "OpenSSH exited on signal 9, KVR-Connector will also exit\n"},
        {signalled(SIGHUP), SshEnd::restart, "OpenSSH exited on signal 1, restarting the Nimbra connection\n"},
        {signalled(SIGSEGV), SshEnd::restart, "OpenSSH exited on signal 11, restarting the Nimbra connection\n"},
    };
    for (const Case &c : cases) {
        std::string message;
        EXPECT_EQ(ssh_end_action(c.status, message), c.end) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

TEST(ConnectorSsh, StartThatCannotExecIsReportedNotRun) {
    const SshStart start = ssh_start({"/nonexistent/ssh", "-V"});
    EXPECT_EQ(start.pid, -1);
    EXPECT_FALSE(start.fork_failed);
    EXPECT_EQ(start.error, ENOENT);
}

TEST(ConnectorKeys, PrivateKeyIsNeverReadableByOthers) {
    test_support::TempDir dir;
    const std::string path = dir.file("id_rsa");
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    const mode_t old = ::umask(0);
    const bool written = keys_write_file(path, "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    // A link planted at the temporary name is not written through.
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "untouched";
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_TRUE(keys_write_file(path, "x", 0600));
    std::ifstream v(victim);
    std::stringstream vt;
    vt << v.rdbuf();
    EXPECT_EQ(vt.str(), "untouched");
}

TEST(ConnectorKeys, KeyShapes) {
    EXPECT_TRUE(keys_look_valid("-----BEGIN RSA PRIVATE KEY-----\nx", "ssh-rsa AAAA"));
    EXPECT_TRUE(keys_look_valid("-----BEGIN OPENSSH PRIVATE KEY-----\nx", "ssh-rsa AAAA"));
    EXPECT_FALSE(keys_look_valid("-----BEGIN PRIVATE KEY-----\nx", "ssh-rsa AAAA"));
    EXPECT_FALSE(keys_look_valid("-----BEGIN RSA PRIVATE KEY-----\nx", "ssh-ed25519 AAAA"));
    EXPECT_FALSE(keys_look_valid("", ""));
}

} // namespace
