#include "pmi_relay.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>

#include <cstdlib>
#include <random>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A connection to the relay's "127.0.0.1:<port>".
UniqueFd connect_to(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void send_all(int fd, const std::string& data, std::size_t chunk) {
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, std::min(chunk, data.size() - at), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    at += static_cast<std::size_t>(n);
  }
}

// Everything `fd` sends until it closes (or `limit` passes).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 20000ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_exactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t at = 0;
  while (at < size) {
    ssize_t n = ::recv(fd, out.data() + at, size - at, 0);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  out.resize(at);
  return out;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The launcher's end and the relay, which holds the other end.
struct Relayed {
  UniqueFd launcher;
  std::unique_ptr<PmiRelay> relay;
  Relayed() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    launcher.reset(sv[0]);
    relay = std::make_unique<PmiRelay>(UniqueFd(sv[1]));
  }
};

// Much more than the relay buffers, both ways at once, in uneven pieces: what each side reads is
// what the other wrote, byte for byte; then the side that closes ends the relay, and the other
// side sees its end.
TEST(PmiRelay, RelaysBothWaysInOrderAndEndsWithEitherSide) {
  for (bool workload_closes : {true, false}) {
    Relayed r;
    EXPECT_EQ(r.relay->address().rfind("127.0.0.1:", 0), 0u) << r.relay->address();
    UniqueFd workload = connect_to(r.relay->address());
    ASSERT_TRUE(workload);
    const std::string up = pattern(3 << 20, 1), down = pattern((2 << 20) + 17, 2);
    std::string got_up, got_down;
    std::thread upward([&] { send_all(workload.get(), up, 1000); });
    std::thread downward([&] { send_all(r.launcher.get(), down, 7001); });
    std::thread reader([&] { got_up = read_exactly(r.launcher.get(), up.size()); });
    got_down = read_exactly(workload.get(), down.size());
    reader.join();
    upward.join();
    downward.join();
    EXPECT_TRUE(got_up == up) << "bytes to the launcher differ: " << got_up.size() << " of " << up.size();
    EXPECT_TRUE(got_down == down) << "bytes to the workload differ: " << got_down.size() << " of " << down.size();
    EXPECT_FALSE(r.relay->finished());
    // The relay counts a piece once its send returns, which may be after the reader has it.
    EXPECT_TRUE(eventually([&] { return r.relay->to_launcher() == up.size(); }, 5000ms))
        << r.relay->to_launcher() << " of " << up.size();
    EXPECT_TRUE(eventually([&] { return r.relay->to_workload() == down.size(); }, 5000ms))
        << r.relay->to_workload() << " of " << down.size();
    // A last message right before the close still arrives.
    UniqueFd& closing = workload_closes ? workload : r.launcher;
    UniqueFd& other = workload_closes ? r.launcher : workload;
    send_all(closing.get(), "cmd=finalize\n", 64);
    closing.reset();
    EXPECT_EQ(read_to_end(other.get()), "cmd=finalize\n") << (workload_closes ? "workload closed" : "launcher closed");
    EXPECT_TRUE(eventually([&] { return r.relay->finished(); }, 5000ms));
  }
}

// The loopback port is the whole machine's: a connection of another user is closed at once and the
// workload's, which follows, is relayed.
TEST(PmiRelay, RefusesAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Relayed r;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) _exit(2);
    UniqueFd fd = connect_to(r.relay->address());
    if (!fd) _exit(3);
    ::send(fd.get(), "cmd=abort\n", 10, MSG_NOSIGNAL);
    timeval wait{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c;
    ssize_t n = ::recv(fd.get(), &c, 1, 0);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);  // closed on it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  UniqueFd workload = connect_to(r.relay->address());
  ASSERT_TRUE(workload);
  send_all(workload.get(), "cmd=init pmi_version=1 pmi_subversion=1\n", 64);
  ::shutdown(workload.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(r.launcher.get()), "cmd=init pmi_version=1 pmi_subversion=1\n");
}

TEST(PmiRelay, TakesOnlyASocketFromPmiFd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]);
  int theirs = sv[1];
  ::fcntl(theirs, F_SETFD, 0);
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (const std::string& bad : std::vector<std::string>{"", "x", "-1", "99999", std::to_string(file.get())}) {
    setenv("PMI_FD", bad.c_str(), 1);
    EXPECT_EQ(PmiRelay::from_environment(), nullptr) << bad;
  }
  unsetenv("PMI_FD");
  EXPECT_EQ(PmiRelay::from_environment(), nullptr);
  setenv("PMI_FD", std::to_string(theirs).c_str(), 1);
  auto relay = PmiRelay::from_environment();
  unsetenv("PMI_FD");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(::fcntl(theirs, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the debug server must not inherit it";
  UniqueFd workload = connect_to(relay->address());
  send_all(mine.get(), "cmd=response_to_init rc=0\n", 64);
  ::shutdown(workload.get(), SHUT_WR);
  char buf[64];
  pollfd p{workload.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(workload.get(), buf, sizeof buf, 0)))),
            "cmd=response_to_init rc=0\n");
  relay.reset();  // owns the descriptor it took: closed with it
  EXPECT_EQ(::fcntl(theirs, F_GETFD), -1);
}

}  // namespace
