#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/services.h"
#include "base/io.h"
#include "protocol/caller.h"
#include "protocol/line_session.h"
#include "transport/http_auth.h"
#include "transport/http_server.h"
#include "transport/http_settings.h"
#include "transport/metrics_server.h"
#include "transport/oauth_authenticator.h"
#include "transport/stdio.h"
#include "transport/token_verifier.h"

namespace kelvane {
namespace {

Status noLoop() { return Status::invalidSetting("cannot set up the event loop"); }

// The metrics listener, when KELVANE_METRICS_LISTEN asks for one.
Result<std::unique_ptr<MetricsServer>> listenForMetrics(const StartSettings& settings, Services& services) {
  if (!settings.metricsListen) return std::unique_ptr<MetricsServer>();
  ReadinessProbe& readiness = services.readiness();
  auto server = std::make_unique<MetricsServer>(services.loop(), services.metrics()->registry(),
                                                [&readiness](ReadinessDone done) { readiness.check(std::move(done)); });
  if (Status listening = server->listen(*settings.metricsListen); !listening.ok()) return listening;
  return server;
}

}  // namespace

int refuseStart(const Status& failure) {
  writeAll(STDERR_FILENO, startupLine(failure));
  return 1;
}

int runStdio(const StartSettings& settings, int inFd, int outFd) {
  Services services(settings, isRegularFile(inFd));
  if (!services.ready()) return refuseStart(noLoop());
  Result<std::unique_ptr<MetricsServer>> metrics = listenForMetrics(settings, services);
  if (!metrics.ok()) return refuseStart(metrics.status());
  // Standard error stays silent unless a log format is asked for.
  Result<AuditLog> audit = AuditLog::open(settings.audit, settings.audit.format.has_value());
  if (!audit.ok()) return refuseStart(audit.status());
  const ToolView tools = makeToolView(settings.access, "public", settings.legacyHints);
  LineSession session(
      services.dispatcher(), Caller{"stdio", "stdio", &tools, true},
      [outFd](std::string_view line) { writeAll(outFd, line); }, services.loop(), &audit.value());
  return serveStdio(services.loop(), inFd, session, [&services] { services.client().prepare(); });
}

int runHTTP(const StartSettings& settings, std::string_view listenArgument) {
  const Result<HTTPSettings> read = readHTTPSettings(listenArgument, processEnv);
  if (!read.ok()) return refuseStart(read.status());
  const HTTPSettings& http = read.value();
  TLSContext tls;
  if (!http.tlsCert.empty()) {
    Result<TLSContext> loaded = loadTLS(http);
    if (!loaded.ok()) return refuseStart(loaded.status());
    tls = std::move(loaded.value());
  }
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The request log writes standard error itself; the audit file takes its
  // lines of calls.
  Result<AuditLog> audit = AuditLog::open(settings.audit, false);
  if (!audit.ok()) return refuseStart(audit.status());
  Services services(settings, false);
  if (!services.ready()) return refuseStart(noLoop());
  services.client().prepare();
  // What each client sees is fixed at start; its tool list is its own.
  StaticTokens clients(http.clients, settings.access);
  std::unique_ptr<OAuthVerification> verification;
  std::unique_ptr<OAuthAuthenticator> oauth;
  if (http.oauth) {
    verification =
        std::make_unique<OAuthVerification>(services.loop(), *http.oauth, services.client(), settings.config);
    oauth = std::make_unique<OAuthAuthenticator>(http, settings.access, verification->verifier());
  }
  Authenticator& authenticator = oauth ? static_cast<Authenticator&>(*oauth) : clients;
  HTTPEndpoint server(services.loop(), http, authenticator, services.dispatcher(), tls.get(), services.metrics(),
                      &services.readiness(), &audit.value());
  if (Status listening = server.listen(http.listen); !listening.ok()) return refuseStart(listening);
  Result<std::unique_ptr<MetricsServer>> metrics = listenForMetrics(settings, services);
  if (!metrics.ok()) return refuseStart(metrics.status());
  if (ServerMetrics* kept = services.metrics()) {
    kept->watchHTTPConnections([&server] { return server.openConnections(); });
  }
  event_base_dispatch(services.loop());
  return server.exitStatus();
}

}  // namespace kelvane
