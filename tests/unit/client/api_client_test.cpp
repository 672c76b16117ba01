// The client's limits, exercised through the real curl path against loopback
// peers with limits of a second or less, so that no test waits a minute.
#include "client/api_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::PeerConnection;
using testing::TestCertificate;

constexpr const char* kHeadTimeoutCause = "timeout reached (client time-out exceeded while awaiting response headers)";
constexpr const char* kBodyTimeoutCause =
    "timeout reached while reading the body (client time-out or cancellation while reading body)";

const TestCertificate& certificate() {
  static const TestCertificate made;
  return made;
}

// Where the TLS peers' certificate is written for the client to trust.
const std::string& certificatePath() {
  static const std::string path = ::testing::TempDir() + "kelvane_client_test_" + std::to_string(::getpid()) + ".pem";
  return path;
}

// The TLS peers' certificate is made and written before the first test runs.
class TrustTheTestCertificate : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(certificate().ok());
    ASSERT_TRUE(certificate().writePem(certificatePath()));
    // A peer's write to a connection the client has closed must not end
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { std::remove(certificatePath().c_str()); }
};
::testing::Environment* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTheTestCertificate);

struct Outcome {
  Status status;
  long httpStatus = 0;
  std::string body;
};

// One client for every test, as in the program: its pool keeps connections
// from one call to the next.
APIClient& sharedClient() {
  static EventBase base = makeEventBase(false);
  static APIClient client(base.get());
  return client;
}

Outcome get(const std::string& base, const ClientLimits& limits) {
  Config config;
  config.apiURL = base;
  config.apiToken = "t0ken";
  config.limits = limits;
  config.caFile = certificatePath();
  APIReply reply;
  Outcome outcome;
  outcome.status = callAPIAndWait(sharedClient(), config, APIRequest{"GET", "/api/apps", std::nullopt, {}}, reply);
  outcome.httpStatus = reply.status;
  outcome.body = reply.body;
  return outcome;
}

// Answers every request on the connection with `reply`, each after `delay`.
LoopbackServer::Handler answering(std::string reply, std::chrono::milliseconds delay = 0ms) {
  return [reply, delay](PeerConnection& peer) {
    while (peer.readRequest() && peer.pause(delay)) peer.send(reply);
  };
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";

TEST(ClientLimits, NoAnswerEndsAtTheExchangeLimitBeforeTheHead) {
  // A connect limit shorter than the exchange's is no cause once the
  // request is under way.
  for (const std::chrono::milliseconds connect : {5000ms, 200ms}) {
    LoopbackServer server([](PeerConnection& peer) {
      if (peer.readRequest()) peer.stall();
    });
    ASSERT_TRUE(server.ok());
    const Outcome outcome = get(server.url(), {.exchange = 400ms, .connect = connect});
    EXPECT_EQ(outcome.status.kind(), Status::Kind::ClientError);
    EXPECT_EQ(outcome.status.message(), "Get \"" + server.url() + "/api/apps\": " + kHeadTimeoutCause)
        << connect.count();
    EXPECT_EQ(outcome.status.fault(), Status::Fault::Timeout);
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_EQ(outcome.body, "");
  }
}

TEST(ClientLimits, StalledBodyIsAReadErrorWithTheResponseStatus) {
  const std::string heads[] = {
      "HTTP/1.1 201 Created\r\nContent-Length: 20\r\n\r\n{\"apps\"",
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"apps\"\r\n",
  };
  for (const std::string& head : heads) {
    LoopbackServer server([head](PeerConnection& peer) {
      if (!peer.readRequest()) return;
      peer.send(head);
      peer.stall();
    });
    ASSERT_TRUE(server.ok());
    const Outcome outcome = get(server.url(), {.exchange = 400ms});
    EXPECT_EQ(outcome.status.kind(), Status::Kind::ReadError);
    EXPECT_EQ(outcome.status.message(), kBodyTimeoutCause) << head;
    EXPECT_EQ(outcome.status.fault(), Status::Fault::Timeout);
    EXPECT_EQ(outcome.httpStatus, 201);
    EXPECT_EQ(outcome.body, "");  // the bytes read before the failure are dropped
  }
}

TEST(ClientLimits, OneDeadlineSpansEveryRedirect) {
  // Each answer comes within the limit; the two together do not.
  LoopbackServer server([](PeerConnection& peer) {
    if (!peer.readRequest() || !peer.pause(600ms)) return;
    peer.send("HTTP/1.1 302 Found\r\nLocation: /api/b\r\nContent-Length: 0\r\n\r\n");
    if (!peer.readRequest() || !peer.pause(600ms)) return;
    peer.send(kOk);
  });
  ASSERT_TRUE(server.ok());
  const Outcome outcome = get(server.url(), {.exchange = 1000ms});
  EXPECT_EQ(outcome.status.message(), "Get \"" + server.url() + "/api/b\": " + kHeadTimeoutCause);
  EXPECT_EQ(outcome.httpStatus, 0);
}

TEST(ClientLimits, TLSHandshakeHasItsOwnLimit) {
  // The kernel completes the connection; nobody ever answers the hello.
  LoopbackServer silent(nullptr, nullptr, /*accepting=*/false);
  ASSERT_TRUE(silent.ok());
  const Outcome outcome = get(silent.url("https"), {.exchange = 5000ms, .connect = 5000ms, .tlsHandshake = 200ms});
  EXPECT_EQ(outcome.status.kind(), Status::Kind::ClientError);
  EXPECT_EQ(outcome.status.message(), "Get \"" + silent.url("https") + "/api/apps\": TLS handshake timeout");
  EXPECT_EQ(outcome.status.fault(), Status::Fault::Timeout);
}

TEST(ClientLimits, SlowAnswerAfterTheHandshakeIsNoHandshakeTimeout) {
  // On the new connection and again on the reused one, the answer takes
  // longer than the handshake limit.
  LoopbackServer server(answering(kOk, 500ms), &certificate());
  ASSERT_TRUE(server.ok());
  const ClientLimits limits{.exchange = 5000ms, .tlsHandshake = 150ms};
  for (int call = 1; call <= 2; ++call) {
    const Outcome outcome = get(server.url("https"), limits);
    EXPECT_TRUE(outcome.status.ok()) << call << ": " << outcome.status.message();
    EXPECT_EQ(outcome.body, "[]");
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ClientLimits, ConnectLimitStrikesBeforeTheExchangeLimit) {
  // With the listener's queue full, the kernel drops further connection
  // requests, so a connect waits for the limit. Now and then it completes
  // one past the full queue all the same and then resets it; such a try
  // says nothing about the limit and is made again with a fresh listener.
  std::string message;
  Status::Fault fault = Status::Fault::None;
  for (int attempt = 0; attempt < 5; ++attempt) {
    LoopbackServer full(nullptr, nullptr, /*accepting=*/false, /*backlog=*/0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    for (int n = 0; n < 4; ++n) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(full.port()));
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers.push_back(fd);
    }
    const Outcome outcome = get(full.url(), {.exchange = 5000ms, .connect = 200ms});
    for (int fd : fillers) ::close(fd);
    EXPECT_EQ(outcome.status.kind(), Status::Kind::ClientError);
    const std::string prefix = "Get \"" + full.url() + "/api/apps\": ";
    message = outcome.status.message();
    fault = outcome.status.fault();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    ASSERT_NE(message, prefix + kHeadTimeoutCause);
    if (message.find("connect") != std::string::npos) break;
  }
  EXPECT_NE(message.find("connect"), std::string::npos) << message;
  EXPECT_EQ(fault, Status::Fault::Timeout);
}

TEST(ClientLimits, IdleConnectionPastTheLimitIsNotReused) {
  // curl counts idle time in whole seconds: a connection idle for two of
  // them is past a one-second limit. Both connections idle as long; the
  // limit of the call that would reuse one decides.
  LoopbackServer kept(answering(kOk));
  LoopbackServer dropped(answering(kOk));
  ASSERT_TRUE(kept.ok() && dropped.ok());
  const ClientLimits longIdle{.exchange = 5000ms, .idleConnection = 30000ms};
  const ClientLimits shortIdle{.exchange = 5000ms, .idleConnection = 1000ms};
  EXPECT_TRUE(get(kept.url(), longIdle).status.ok());
  EXPECT_TRUE(get(dropped.url(), shortIdle).status.ok());
  std::this_thread::sleep_for(2100ms);
  EXPECT_TRUE(get(kept.url(), longIdle).status.ok());
  EXPECT_TRUE(get(dropped.url(), shortIdle).status.ok());
  EXPECT_EQ(kept.accepted(), 1);
  EXPECT_EQ(dropped.accepted(), 2);
}

}  // namespace
}  // namespace kelvane
