// Emulated remote hosts on loopback: the host daemon (started as a real
// process), TCP port probes, the endpoint mapper query, and the situations a
// collector's access checks meet (closed ports, stopped services, hosts that
// are down, missing administrative shares, unreadable system files).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cvsys_run.h"
#include "fs/plat_file.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"

namespace {

const char kOtherUuid[] = "12345778-1234-ABCD-EF00-0123456789AB";

// Probes the ports (waiting for all, one second) and returns each result.
std::vector<uint32_t> probe(const std::string &host, const std::vector<uint16_t> &ports) {
  std::vector<plat_port_probe> p;
  for (uint16_t port : ports) p.push_back({port, PLAT_WSA_IO_PENDING});
  plat_probe_ports(host, &p, true, 1000);
  std::vector<uint32_t> out;
  for (const plat_port_probe &x : p) out.push_back(x.result);
  return out;
}

class HostNet : public CvsysRoot {
 protected:
  void SetUp() override {
    CvsysRoot::SetUp();
    ok({"init"});
    ok({"host", "add", "127.0.0.2"});
    ok({"host", "add", "127.0.0.3", "--windows-version", "5.2"});
  }
  void TearDown() override {
    for (pid_t pid : daemons_) plat_host_daemon_stop(pid);
    plat_revert_to_self();
    CvsysRoot::TearDown();
  }
  pid_t serve(const std::string &address) {
    pid_t pid = 0;
    EXPECT_EQ(plat_host_daemon_spawn(address, &pid), 0u) << address;
    if (pid > 0) daemons_.push_back(pid);
    return pid;
  }
  void stop(pid_t pid) {
    EXPECT_EQ(plat_host_daemon_stop(pid), 0u);
    std::erase(daemons_, pid);
  }
  std::vector<pid_t> daemons_;
};

TEST_F(HostNet, DaemonListensOnTheOpenPortsOfEachHost) {
  ok({"host", "set", "127.0.0.3", "--close", "135,139", "--rpc-port", "50123"});
  const std::vector<uint16_t> ports{135, 139, 445, 49665, 50123};
  const uint32_t R = PLAT_WSAECONNREFUSED;
  // Down: nobody serves the addresses yet.
  EXPECT_EQ(probe("127.0.0.2", ports), (std::vector<uint32_t>{R, R, R, R, R}));
  const pid_t two = serve("127.0.0.2");
  serve("127.0.0.3");
  EXPECT_EQ(probe("127.0.0.2", ports), (std::vector<uint32_t>{0, 0, 0, 0, R}));
  EXPECT_EQ(probe("127.0.0.3", ports), (std::vector<uint32_t>{R, R, 0, R, 0}));
  // A wait for any ends at the first connect and counts it.
  std::vector<plat_port_probe> any{{135, PLAT_WSA_IO_PENDING}, {445, PLAT_WSA_IO_PENDING}};
  EXPECT_EQ(plat_probe_ports("127.0.0.3", &any, false, 1000), 1u);
  EXPECT_EQ(any[1].result, 0u);
  // A second daemon for the same host cannot take its ports.
  pid_t again = 0;
  EXPECT_EQ(plat_host_daemon_spawn("127.0.0.2", &again), uint32_t{PLAT_WSAEADDRINUSE});
  // Stopping the daemon takes the host down again.
  stop(two);
  EXPECT_EQ(probe("127.0.0.2", {135, 445}), (std::vector<uint32_t>{R, R}));
  EXPECT_EQ(probe("127.0.0.3", {445}), (std::vector<uint32_t>{0}));
  std::vector<plat_port_probe> bad{{445, 0}};
  EXPECT_EQ(plat_probe_ports("host.example", &bad, true, 100), 0u);
  EXPECT_EQ(bad[0].result, uint32_t{PLAT_WSAEINVAL}) << "names are never resolved";
  pid_t none = 0;
  EXPECT_EQ(plat_host_daemon_spawn("127.0.0.9", &none), uint32_t{PLAT_ERROR_BAD_NETPATH});
}

TEST_F(HostNet, EndpointMapperAnswersOnlyWhatRuns) {
  ok({"host", "set", "127.0.0.3", "--rpc-port", "50200"});
  ASSERT_TRUE(std::filesystem::create_directories(base_ + "/machine/hosts/127.0.0.4"));
  ASSERT_TRUE(std::filesystem::create_directories(base_ + "/machine/hosts/127.0.0.5"));
  ok({"host", "set", "127.0.0.4", "--close", "49665"});  // event log service stopped
  ok({"host", "set", "127.0.0.5", "--close", "135"});    // endpoint mapper stopped
  const pid_t two = serve("127.0.0.2");
  serve("127.0.0.3");
  serve("127.0.0.4");
  serve("127.0.0.5");
  // A host that accepts on 135 and never says a word.
  const int mute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(135);
  inet_pton(AF_INET, "127.0.0.6", &sa.sin_addr);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(mute, 4), 0);
  struct {
    const char *host, *protseq, *uuid;
    uint32_t code;
    const char *binding;
  } cases[] = {
      {"127.0.0.2", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, 0, "ncacn_ip_tcp:127.0.0.2[49665]"},
      {"127.0.0.2", "ncacn_np", PLAT_RPC_EVENTLOG_UUID, 0, "ncacn_ip_tcp:127.0.0.2[49665]"},
      {"127.0.0.3", "ncacn_ip_tcp", "f6beaff7-1e19-4fbb-9f8f-b89e2018337c", 0,
       "ncacn_ip_tcp:127.0.0.3[50200]"},
      {"127.0.0.2", "ncacn_ip_tcp", kOtherUuid, PLAT_EPT_S_NOT_REGISTERED, nullptr},
      {"127.0.0.4", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, PLAT_EPT_S_NOT_REGISTERED, nullptr},
      {"127.0.0.5", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, PLAT_RPC_S_SERVER_UNAVAILABLE, nullptr},
      {"127.0.0.5", "ncacn_np", PLAT_RPC_EVENTLOG_UUID, PLAT_RPC_S_SERVER_UNAVAILABLE, nullptr},
      {"127.0.0.7", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, PLAT_RPC_S_SERVER_UNAVAILABLE, nullptr},
      {"127.0.0.6", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, PLAT_RPC_S_SERVER_UNAVAILABLE, nullptr},
      {"127.0.0.2", "ncalrpc", PLAT_RPC_EVENTLOG_UUID, PLAT_ERROR_INVALID_PARAMETER, nullptr},
      {"127.0.0.2", "ncacn_ip_tcp", "{F6BEAFF7}", PLAT_ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<std::string> b;
    EXPECT_EQ(plat_rpc_ep_lookup(c.host, c.protseq, c.uuid, 1, 500, &b), c.code)
        << c.host << " " << c.protseq << " " << c.uuid;
    if (c.binding != nullptr) EXPECT_EQ(b, std::vector<std::string>{c.binding}) << c.host;
    else EXPECT_TRUE(b.empty()) << c.host;
  }
  close(mute);
  // The classic event-log pipe is there only while its service is served.
  auto pipe_code = [](const char *host) {
    int fd = -1;
    const uint32_t rc = plat_file_open(std::string("\\\\") + host + "\\IPC$\\PIPE\\eventlog",
                                       O_RDONLY, 0, &fd);
    if (fd >= 0) close(fd);
    return rc;
  };
  EXPECT_EQ(pipe_code("127.0.0.2"), 0u);
  EXPECT_NE(pipe_code("127.0.0.4"), 0u) << "service stopped";
  stop(two);
  EXPECT_NE(pipe_code("127.0.0.2"), 0u) << "host down";
  std::string protseq, address, endpoint;
  ASSERT_TRUE(plat_rpc_string_binding_parse("ncacn_ip_tcp:127.0.0.3[50200]", &protseq, &address,
                                            &endpoint));
  EXPECT_EQ(protseq + "|" + address + "|" + endpoint, "ncacn_ip_tcp|127.0.0.3|50200");
}

TEST(EndpointMapperAnswer, ParsesOnlyWholeWellFormedAnswers) {
  struct {
    const char *answer;
    uint32_t code;
    size_t count;
  } cases[] = {
      {"ncacn_ip_tcp:127.0.0.2[49665]\nEND\n", 0, 1},
      {"ncacn_ip_tcp:127.0.0.2[1]\nuuid@ncacn_np:127.0.0.2[\\pipe\\eventlog]\nEND\n", 0, 2},
      {"END\n", PLAT_EPT_S_NOT_REGISTERED, 0},
      {"", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {"ERR\n", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {"ncacn_ip_tcp:127.0.0.2[49665]\n", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {"ncacn_ip_tcp:127.0.0.2[49665]\nEND", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {"ncacn_ip_tcp:127.0.0.2[49665\nEND\n", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {"END\nncacn_ip_tcp:127.0.0.2[1]\n", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
      {":127.0.0.2[1]\nEND\n", PLAT_RPC_S_SERVER_UNAVAILABLE, 0},
  };
  for (const auto &c : cases) {
    std::vector<std::string> b{"stale"};
    EXPECT_EQ(plat_rpc_ep_parse_answer(c.answer, &b), c.code) << c.answer;
    EXPECT_EQ(b.size(), c.count) << c.answer;
  }
  const std::string huge = std::string(5000, 'x') + "\nEND\n";
  EXPECT_EQ(plat_rpc_ep_parse_answer(huge, nullptr), uint32_t{PLAT_RPC_S_SERVER_UNAVAILABLE});
}

TEST_F(HostNet, CvsysServeIsARealDaemon) {
  ok({"host", "set", "127.0.0.2", "--close", "139"});
  cvsys_result shown = run({"host", "show", "127.0.0.2"});
  EXPECT_NE(shown.out.find("listening ports: 135 445 49665"), std::string::npos) << shown.out;
  const std::string out = base_ + "/serve.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{CVSYS_PATH, "--root", root_, "host", "serve", "127.0.0.2"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CVSYS_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 100 && read_file(out).find('\n') == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(out), "listening: 135 445 49665\n");
  const uint32_t R = PLAT_WSAECONNREFUSED;
  EXPECT_EQ(probe("127.0.0.2", {135, 139, 445, 49665}), (std::vector<uint32_t>{0, R, 0, 0}));
  std::vector<std::string> b;
  EXPECT_EQ(plat_rpc_ep_lookup("127.0.0.2", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, 1, 1000, &b), 0u);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(probe("127.0.0.2", {135, 445}), (std::vector<uint32_t>{R, R}));
  // Bad settings are refused.
  EXPECT_EQ(run({"host", "set", "127.0.0.2", "--close", "0"}).code, 1);
  EXPECT_EQ(run({"host", "set", "127.0.0.2", "--rpc-port", "70000"}).code, 1);
  EXPECT_EQ(run({"host", "set", "127.0.0.9", "--rpc-port", "1000"}).code, 1);
  EXPECT_EQ(run({"host", "serve", "127.0.0.9"}).code, 1);
}

TEST_F(HostNet, Ipv6LoopbackHost) {
  ok({"host", "add", "::1"});
  ok({"host", "set", "::1", "--rpc-port", "50300", "--close", "139"});
  pid_t pid = 0;
  const uint32_t rc = plat_host_daemon_spawn("::1", &pid);
  if (rc == PLAT_WSAEADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(rc, 0u);
  daemons_.push_back(pid);
  EXPECT_EQ(probe("::1", {135, 139, 445, 50300}),
            (std::vector<uint32_t>{0, PLAT_WSAECONNREFUSED, 0, 0}));
  std::vector<std::string> b;
  EXPECT_EQ(plat_rpc_ep_lookup("::1", "ncacn_ip_tcp", PLAT_RPC_EVENTLOG_UUID, 1, 1000, &b), 0u);
  EXPECT_EQ(b, std::vector<std::string>{"ncacn_ip_tcp:::1[50300]"});
}

// What the share and system-file checks of a collector meet on a host.
TEST_F(HostNet, AdministrativeSharesAndSystemFiles) {
  const std::string sys = base_ + "/machine/hosts/127.0.0.2/c/Windows/System32";
  std::filesystem::create_directories(sys);
  write_file(sys + "/kernel32.dll", "MZ");
  ASSERT_EQ(plat_account_set("127.0.0.2", "reader", "pw", nullptr, nullptr), 0u);
  ASSERT_EQ(plat_account_set("127.0.0.2", "staff", "pw", nullptr, nullptr, PLAT_SID_TYPE_ALIAS), 0u);
  plat_handle token = nullptr;
  ASSERT_EQ(plat_logon_user(u"reader", u"", u"pw", PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
                            PLAT_LOGON32_PROVIDER_DEFAULT, &token),
            0u);
  ASSERT_EQ(plat_impersonate_logged_on_user(token), 0u);
  const std::string dll = "\\\\127.0.0.2\\C$\\WINDOWS\\SYSTEM32\\KERNEL32.DLL";
  auto open_code = [&] {
    int fd = -1;
    const uint32_t rc = plat_file_open(dll, O_RDONLY, 0, &fd);
    if (fd >= 0) close(fd);
    return rc;
  };
  EXPECT_EQ(open_code(), 0u);
  EXPECT_EQ(plat_check_share_access("\\\\127.0.0.2\\C$"), 0u);
  // The file's owner may not read it: refused even to a root caller.
  ASSERT_EQ(chmod((sys + "/kernel32.dll").c_str(), 0), 0);
  EXPECT_EQ(open_code(), uint32_t{PLAT_ERROR_ACCESS_DENIED});
  ASSERT_EQ(chmod((sys + "/kernel32.dll").c_str(), 0644), 0);
  ok({"host", "set", "127.0.0.2", "--admin-shares", "off"});
  EXPECT_EQ(plat_check_share_access("\\\\127.0.0.2\\C$"), uint32_t{PLAT_ERROR_BAD_NET_NAME});
  EXPECT_EQ(open_code(), uint32_t{PLAT_ERROR_BAD_NET_NAME});
  EXPECT_EQ(plat_check_share_access("\\\\127.0.0.2\\IPC$"), 0u) << "IPC$ stays";
  ok({"host", "set", "127.0.0.2", "--admin-shares", "on"});
  EXPECT_EQ(open_code(), 0u);
  // The remote registry service stopped and started again.
  auto connect_code = [] {
    plat_hkey h = nullptr;
    const long rc = plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &h);
    if (h != nullptr) plat_reg_close_key(h);
    return rc;
  };
  EXPECT_EQ(connect_code(), PLAT_REG_OK);
  ok({"host", "set", "127.0.0.2", "--remote-registry", "off"});
  EXPECT_EQ(connect_code(), long{PLAT_REG_ERROR_BAD_NETPATH});
  ok({"host", "set", "127.0.0.2", "--remote-registry", "on"});
  EXPECT_EQ(connect_code(), PLAT_REG_OK);
  plat_close_handle(token);
  // A wrong password and an account that is a group, not a user.
  ASSERT_EQ(plat_logon_user(u"reader", u"", u"wrong", PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
                            PLAT_LOGON32_PROVIDER_DEFAULT, &token),
            0u);
  ASSERT_EQ(plat_impersonate_logged_on_user(token), 0u);
  EXPECT_EQ(open_code(), uint32_t{PLAT_ERROR_LOGON_FAILURE});
  plat_close_handle(token);
  plat_revert_to_self();
  std::vector<plat_account_info> accounts;
  ASSERT_EQ(plat_account_list("127.0.0.2", &accounts), 0u);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1].name + ":" + std::to_string(accounts[1].type), "staff:4");
}

}  // namespace
