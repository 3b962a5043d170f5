// The vellozarnd process: start-up, its log line, the single-instance guard, what it does with
// things at the socket path, the exit statuses, signals and the socket's local security.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

#include "daemon/daemon_process.hpp"

namespace vz_daemon::testing {
namespace {

// Starts real daemon processes in a scratch folder and judges them from outside, by exit status,
// stderr text, the socket file and replies over client connections. Tests that expect a running
// daemon go through start(), which waits for readiness; those that expect a refusal or an early
// exit build a DaemonProcess directly and wait for its exit. The scratch folder is shared by the
// daemons of one test, so a later one finds the data and the socket file an earlier one left. A
// daemon must therefore have exited before another can take over its socket path.
class ProcessTest : public ::testing::Test {
 protected:
  // Overwrites any dir the caller set, so daemons started here share the fixture's folder. A
  // daemon that fails to become ready is reported with its stderr but still returned, so the test
  // goes on.
  std::unique_ptr<DaemonProcess> start(DaemonProcess::Options o = {}) {
    o.dir = dir_.path();
    auto d = std::make_unique<DaemonProcess>(std::move(o));
    EXPECT_TRUE(d->ready()) << d->stderr_text();
    return d;
  }
  ScratchDir dir_{"vz_daemon_process_"};
};

TEST_F(ProcessTest, LogsListeningInTheLineFormatAndStopsOnShutdown) {
  auto d = start({.socket = (dir_.path() / "run" / "deeper" / "s.sock").string()});
  const std::string socket = d->socket();
  // The path is escaped before it joins the pattern: in the replacement, $& stands for the matched
  // character, so "s.sock" becomes "s\.sock". As regex_match needs the whole text to fit, one
  // extra log line fails the test.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vz_daemon::server: listening on )" +
                        std::regex_replace(socket, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
  EXPECT_TRUE(std::regex_match(d->stderr_text(), line)) << d->stderr_text();
  auto c = d->client();
  EXPECT_EQ(c.request(1, "shutdown"), (nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"stopping", true}}}}));
  EXPECT_EQ(d->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ProcessTest, SocketIsPrivateFromItsCreation) {
  auto d = start();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would not pass as one.
  ASSERT_EQ(::lstat(d->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProcessTest, ASecondDaemonOnTheSameSocketLeavesTheFirstAlone) {
  auto first = start();
  // A data directory of its own leaves the socket path as the thing the two daemons contend for.
  DaemonProcess second({.dir = dir_.path(), .data_dir = dir_.path() / "other"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Error: another Vellozarn daemon is already running\n");
  EXPECT_TRUE(first->running());
  auto c = first->client();
  auto status = c.request(1, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["state"], "uninitialised");
}

TEST_F(ProcessTest, AStaleSocketIsReplacedAfterACrash) {
  {
    auto d = start();
    d->signal(SIGKILL);
    EXPECT_EQ(d->wait_exit(), 128 + SIGKILL);
  }
  // SIGKILL cannot be caught, so the daemon had no chance to remove its socket file.
  ASSERT_TRUE(fs::exists(dir_.path() / "s.sock"));
  auto again = start();
  auto c = again->client();
  EXPECT_TRUE(c.request(1, "status"));
  // A link to a stale socket goes, not what it points to.
  again->signal(SIGKILL);
  ASSERT_EQ(again->wait_exit(), 128 + SIGKILL);
  fs::create_symlink(dir_.path() / "s.sock", dir_.path() / "link.sock");
  auto via_link = start({.socket = (dir_.path() / "link.sock").string()});
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "link.sock"));
  EXPECT_TRUE(fs::exists(dir_.path() / "s.sock"));
}

TEST_F(ProcessTest, SomethingElseAtTheSocketPathIsLeftAlone) {
  write_file(dir_.path() / "file.sock", "precious");
  fs::create_directories(dir_.path() / "dir.sock" / "inside");
  for (const char* name : {"file.sock", "dir.sock"}) {
    DaemonProcess d({.dir = dir_.path(), .socket = (dir_.path() / name).string()});
    EXPECT_EQ(d.wait_exit(), 1) << name;
    // rfind with position 0 looks only at the start, so a result of 0 means the text begins with
    // "Error: ".
    EXPECT_EQ(d.stderr_text().rfind("Error: ", 0), 0u) << d.stderr_text();
  }
  EXPECT_EQ(read_file(dir_.path() / "file.sock"), "precious");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "dir.sock" / "inside"));
}

TEST_F(ProcessTest, CommandLineErrorsExitWithStatusTwoAndCreateNothing) {
  const fs::path data = dir_.path() / "data";
  // With data_dir_arg off, the environment variable is what names the data directory, and an empty
  // value counts as a usage error.
  DaemonProcess empty_env({.dir = dir_.path(), .env = {{"VELLOZARN_DATA_DIR", ""}}, .data_dir_arg = false});
  EXPECT_EQ(empty_env.wait_exit(), 2);
  DaemonProcess empty_arg({.dir = dir_.path(), .data_dir = fs::path("")});
  EXPECT_EQ(empty_arg.wait_exit(), 2);
  DaemonProcess unknown({.dir = dir_.path(), .args = {"--mount-everything"}});
  EXPECT_EQ(unknown.wait_exit(), 2);
  DaemonProcess help({.dir = dir_.path(), .args = {"--help"}});
  EXPECT_EQ(help.wait_exit(), 0);
  DaemonProcess version({.dir = dir_.path(), .args = {"--version"}});
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(dir_.path() / "s.sock"));
}

TEST_F(ProcessTest, DataDirectoryFromTheEnvironmentAndTheOptionWins) {
  auto from_env = start({.env = {{"VELLOZARN_DATA_DIR", (dir_.path() / "env").string()}}, .data_dir_arg = false});
  auto c = from_env->client();
  EXPECT_EQ((*c.request(1, "status"))["result"]["data_dir"], (dir_.path() / "env").string());
  // The first daemon has to be gone before the next start, which uses the same socket path.
  from_env->signal(SIGINT);
  ASSERT_EQ(from_env->wait_exit(), 0);
  auto both = start({.data_dir = dir_.path() / "opt", .env = {{"VELLOZARN_DATA_DIR", (dir_.path() / "env").string()}}});
  auto c2 = both->client();
  EXPECT_EQ((*c2.request(1, "status"))["result"]["data_dir"], (dir_.path() / "opt").string());
}

TEST_F(ProcessTest, TwoSigintsStopOnce) {
  auto d = start();
  auto c = d->client();
  ASSERT_TRUE(c.request(1, "status"));  // the connection has been accepted
  // Two pending signals of the same kind may merge into one, so the outcome must be the same
  // whether the daemon sees one or two.
  d->signal(SIGINT);
  d->signal(SIGINT);
  EXPECT_EQ(d->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(d->socket()));
  // An open connection ends with the process.
  EXPECT_TRUE(c.at_end());
}

TEST_F(ProcessTest, SigintWhileUnlockedLocksAndExits) {
  auto d = start();
  auto c = d->client();
  auto started = c.request(1, "init", {{"device_name", "d"}, {"passphrase", "pw"}});
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"]["state"], "unlocked") << *started;
  // Events get a connection of their own, subscribed before the signal is sent; a later
  // subscription could miss the state change.
  auto events = d->client();
  ASSERT_TRUE(events.request(1, "subscribe"));
  d->signal(SIGINT);
  auto event = events.line();
  ASSERT_TRUE(event);
  EXPECT_EQ(nlohmann::json::parse(*event)["params"], (nlohmann::json{{"event", "state_changed"}}));
  EXPECT_EQ(d->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(d->socket()));
}

TEST_F(ProcessTest, KilledWhileUnlockedStartsAgainWithTheSameIdentity) {
  nlohmann::json before;
  {
    auto d = start();
    auto c = d->client();
    auto r = c.request(1, "init", {{"device_name", "d"}, {"passphrase", "pw"}});
    ASSERT_TRUE(r);
    before = (*r)["result"];
    ASSERT_EQ(before["state"], "unlocked") << before;
    d->signal(SIGKILL);
    ASSERT_EQ(d->wait_exit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(dir_.path() / "s.sock"));  // stale
  auto again = start();
  auto c = again->client();
  // "locked" rather than "uninitialised" shows that the identity was already on disk when the
  // process was killed.
  EXPECT_EQ((*c.request(1, "status"))["result"]["state"], "locked");
  auto r = c.request(2, "unlock", {{"passphrase", "pw"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["state"], "unlocked") << *r;
  EXPECT_EQ((*r)["result"]["zarn_id"], before["zarn_id"]);
  EXPECT_EQ((*r)["result"]["device_id"], before["device_id"]);
}

// Runs `body` in a child process with the user and group ids of "nobody"; its exit status.
template <class F>
int as_nobody(F body) {
  // Looked up before the fork, so the child only has to change its ids. Without such a user the
  // result is -1, which matches no expected outcome.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return -1;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the groups and the group id could no
    // longer be changed. _exit keeps the child from running the destructors and exit handlers it
    // inherited from the test process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 99 (ids not changed) and 100 (child did not exit normally) stay clear of the codes 1 to 3 that
  // the body returns.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST_F(ProcessTest, OtherUsersCannotUseTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(dir_.path().c_str(), 0755);
  auto d = start();
  const std::string path = d->socket();
  // 0 connected, 1 refused; with a connection: 2 got a reply, 3 end of input without one.
  auto try_status = [path] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const char req[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char c;
    return ::recv(fd, &c, 1, 0) > 0 ? 2 : 3;
  };
  // Here the file mode 0600 alone makes connect fail.
  EXPECT_EQ(as_nobody(try_status), 1);
  // Opening the mode to everyone lets connect succeed, so the next check reaches the daemon's own
  // refusal of other users: the connection ends without a reply, giving 3.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(as_nobody(try_status), 3);
  EXPECT_NE(d->stderr_text().find("refused a control connection from another user"), std::string::npos);
  auto c = d->client();
  EXPECT_TRUE(c.request(1, "status"));
}

TEST_F(ProcessTest, PassphrasesNeverReachTheLogAtTraceLevel) {
  const std::string secret = "correct horse battery staple 7f3a";
  auto d = start({.env = {{"SPDLOG_LEVEL", "trace"}}});
  auto c = d->client();
  (void)c.request(1, "init", {{"device_name", "laptop"}, {"passphrase", secret}});
  (void)c.request(2, "unlock", {{"passphrase", secret + "x"}});
  (void)c.request(3, "change_passphrase", {{"old", secret}, {"new", secret + "new"}});
  (void)c.request(4, "unlock", {{"passphrase", secret + "new"}});
  (void)c.request(5, "shutdown");
  // Waiting for the exit first means that the log searched below covers the whole run, shutdown
  // included.
  ASSERT_EQ(d->wait_exit(), 0);
  const std::string log = d->stderr_text();
  // Searching for fragments also finds a passphrase logged only in part, and covers the variants
  // with "x" and "new" appended, since they contain the same words.
  EXPECT_EQ(log.find("horse"), std::string::npos) << log;
  EXPECT_EQ(log.find("7f3a"), std::string::npos);
}

}  // namespace
}  // namespace vz_daemon::testing
