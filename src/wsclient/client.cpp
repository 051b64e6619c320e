/*
 * Opens one authenticated dashboard connection and looks after it until it ends. Connect gets its
 * login URL from SocketURL, which has Challenge fetch a value to sign when the identity is
 * enrolled, then joins the agent's channel and starts the heartbeat thread. Replies arrive through
 * callbacks, so Connect, PushAndWait and Close each wait on a shared Outcome that keeps the first
 * status reported. The stop source done_ ties the rest together: the socket's close and error
 * handlers or Close request it, which ends the heartbeat loop and pending PushAndWait calls.
 */
#include "wsclient/client.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "platform/base/deadline.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/base/version.h"
#include "platform/base/duration.h"

namespace ostrel::wsclient {
namespace {

using i18n::T;

// Guards g_installation_id, which the heartbeat thread reads through CurrentInstallationID while
// another thread may set it; the getter returns a copy so no reference leaves the lock.
std::mutex g_values_mu;
std::string g_installation_id;

// The first of several outcomes ("ok", "error", "timeout") of a push.
struct Outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::pair<std::string, Json>> value;

  // The callback holds a bare `this`. Callers therefore build it inside a lambda that owns the
  // shared_ptr, so a status arriving after the waiter has left still finds a live Outcome.
  Callback Setter(const std::string& status) {
    return [this, status](const Json& v) {
      std::lock_guard lock(mu);
      if (!value) value.emplace(status, v);
      cv.notify_all();
    };
  }
  // nullopt: the caller's time limit passed or the stop was requested. The
  // outcome is moved out: one waiter per outcome, and later statuses are
  // ignored anyway.
  std::optional<std::pair<std::string, Json>> Wait(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The result of wait_for is not needed: an outcome that is already set is returned even if the
    // stop was requested or the limit passed meanwhile.
    cv.wait_for(lock, stop, limit, [&] { return value.has_value(); });
    // Moving from the optional leaves it engaged, so Setter still sees a value and ignores later
    // statuses.
    return std::move(value);
  }
};


// The dashboard has no business seeing its token echoed back, nor the
// operator in a log: a cause that quotes the login URL loses the token.
std::string WithoutToken(std::string text, const std::string& token) {
  // An empty token would match at every position and the loop would insert the marker without end.
  if (token.empty()) return text;
  // The token sits in the login URL in its query-escaped form, so searching for the raw text alone
  // would miss a token with reserved characters.
  for (const std::string& form : {token, http::QueryEscape(token)}) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "[token]");
    }
  }
  return text;
}

std::string Hostname() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so the name stays terminated even if gethostname
  // truncates it without adding a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace


void SetInstallationID(std::string id) {
  std::lock_guard lock(g_values_mu);
  g_installation_id = std::move(id);
}
std::string CurrentInstallationID() {
  std::lock_guard lock(g_values_mu);
  return g_installation_id;
}

// `managed` decides the service status before `running` is looked at: managed=false with
// running=true still reports "not_installed".
Json HeartbeatPayload(const HostStatus& host) {
  return Json{
      {"version", AgentVersion()},
      {"installation_id", CurrentInstallationID()},
      {"system",
       {{"hostname", Hostname()},
        {"os", "linux"},
        {"arch", "amd64"},
        {"safety", {{"block_available", host.block_available}, {"mechanism", host.mechanism}, {"kernel", host.kernel}}}}},
      {"service",
       {{"managed", host.managed},
        {"status", !host.managed ? "not_installed" : (host.running ? "running" : "stopped")},
        {"method", host.method}}},
  };
}

Result<std::string> Challenge(std::stop_token stop, const std::string& api_base_url, std::int64_t agent_id,
                              const ConnectOptions& options) {
  http::Options o;
  o.timeout = options.challenge_timeout;
  // Connecting gets the same limit as the whole request, so an unreachable host cannot wait on
  // some other default.
  o.connect_timeout = options.challenge_timeout;
  o.ca_file = options.ca_file;
  o.stop = stop;
  auto resp = http::PostJSON(api_base_url + "/api/v1/agent/challenge", Json{{"agent_id", agent_id}}.dump(), o);
  if (!resp) return Fail(resp.error());
  auto body = DecodeJson(resp->body);
  bool valid = body && body->is_object();
  std::string challenge, reason;
  if (valid) {
    // A missing or null field leaves its string empty; a field of another type makes the whole
    // reply invalid.
    for (auto [key, out] : {std::pair{"challenge", &challenge}, std::pair{"error", &reason}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string()) {
        valid = false;
        break;
      }
      *out = it->get<std::string>();
    }
  }
  // The body is judged before the status: a 502 with an HTML page reports the invalid body, while
  // a 403 with {"error":"x"} passes here and fails below with reason "x".
  if (!valid) {
    return Fail(T("wsclient.err_challenge_invalid_response", {{"Status", resp->status}, {"Body", resp->body}}));
  }
  if (resp->status != 200) return Fail(T("wsclient.err_challenge_failed", {{"Reason", reason}, {"Status", resp->status}}));
  return challenge;
}

Result<std::string> SocketURL(std::stop_token stop, const config::AgentConfig& cfg, const identity::Identity& id,
                              const ConnectOptions& options) {
  auto base = http::ParseUrl(cfg.APIBaseURL);
  if (!base) return Fail(T("wsclient.err_invalid_api_base_url", {{"Error", base.error()}}));
  http::Url u;
  u.scheme = base->scheme == "https" ? "wss" : "ws";
  u.host = base->host;
  u.port = base->port;
  u.path = "/api/v1/agent/socket";
  http::Query q;
  q["vsn"] = {"2.0.0"};
  if (identity::Enrolled(cfg.IdentityDir)) {
    auto challenge = Challenge(stop, cfg.APIBaseURL, cfg.AgentID, options);
    if (!challenge) return Fail(T("wsclient.err_get_challenge", {{"Error", challenge.error()}}));
    // The signature covers the challenge's exact bytes, and the same text is sent along in the
    // query; the binary signature is base64-encoded to travel as text.
    auto sig = id.Sign(Bytes(reinterpret_cast<const std::uint8_t*>(challenge->data()), challenge->size()));
    if (!sig) return Fail(sig.error());
    q["agent_id"] = {std::to_string(cfg.AgentID)};
    q["challenge"] = {*challenge};
    q["signature"] = {EncodeBase64(Bytes(sig->data(), sig->size()))};
  } else {
    q["token"] = {cfg.Token};
    // The installation id is optional: if it cannot be obtained, the parameter is left out and the
    // bootstrap login goes ahead with the token.
    if (auto iid = identity::InstallationID(cfg.IdentityDir)) q["installation_id"] = {*iid};
  }
  u.query = http::EncodeQuery(q);
  return u.String();
}

// `cfg` is also an output: the join reply may change AgentID. Once the join has been sent,
// failures go through the `fail` lambda, which disconnects the socket before returning the error.
Result<std::shared_ptr<Client>> Connect(std::stop_token stop, config::AgentConfig& cfg, const identity::Identity& id,
                                        const log::Logger& logger, const ConnectOptions& options) {
  // Every wait below ends on `stop`; with a deadline, its timer requests it.
  std::optional<DeadlineStop> limit;
  if (options.deadline) {
    // `limit` lives in the function's scope, not in this block, because the token taken from it
    // must stay backed by its timer through every later wait.
    limit.emplace(stop, *options.deadline);
    stop = limit->token();
  }
  auto stopped = [&] { return StopError(stop); };
  if (stop.stop_requested()) return Fail(stopped());
  auto url = SocketURL(stop, cfg, id, options);
  if (!url) {
    // A stop usually surfaces as a failed challenge request, so it is checked first to return the
    // cancellation or deadline error instead of the wrapped HTTP one.
    if (stop.stop_requested()) return Fail(stopped());
    return Fail(url.error());
  }

  // The constructor is private, so make_shared cannot call it. From here on an early return also
  // runs ~Client, and with it Close.
  std::shared_ptr<Client> client(new Client());
  client->logger_ = logger;
  Settings settings = options.settings;
  settings.logger = logger;
  Dialer dial = settings.dialer;
  // The CA file is added only to the default dialer; a dialer supplied in the settings gets its
  // options unchanged.
  if (!dial) {
    dial = [ca = options.ca_file](const std::string& u, const websocket::DialOptions& options) {
      websocket::DialOptions o = options;
      o.ca_file = ca;
      return websocket::Dial(u, o);
    };
  }
  // A failed opening (refused, unreachable, timed out) ends the join wait
  // at once with its cause: the socket tries again only long after the
  // wait is over, so no reply can come.
  auto outcome = std::make_shared<Outcome>();
  settings.dialer = [dial, outcome](const std::string& u, const websocket::DialOptions& o) {
    auto r = dial(u, o);
    // Refusals are kept apart from other dial failures because they become kLoginRefused below.
    // The socket keeps this dialer after Connect returns, hence the shared `outcome`; failures of
    // later dials are ignored there.
    if (!r) outcome->Setter(r.error().is(websocket::kHandshakeRefused) ? "refused" : "dial")(Json(r.error().message()));
    return r;
  };
  client->socket_ = std::make_unique<Socket>(*url, settings);
  if (auto r = client->socket_->Connect(); !r) return Fail(T("wsclient.err_connect", {{"Error", r.error()}}));

  // With AgentID 0 the topic is "agent:self", with 7 it is "agent:7". An id learned from the join
  // reply does not change this connection's topic.
  client->topic_ = cfg.AgentID == 0 ? "agent:self" : fmt::format("agent:{}", cfg.AgentID);
  const std::string& topic = client->topic_;
  client->channel_.emplace(client->socket_->GetChannel(topic));
  auto join = client->channel_->Join();
  if (!join) {
    (void)client->socket_->Disconnect();
    return Fail(T("wsclient.err_join", {{"Topic", topic}, {"Error", join.error()}}));
  }
  for (const char* status : {"ok", "error", "timeout"}) {
    join->Receive(status, [outcome, s = std::string(status)](const Json& v) { outcome->Setter(s)(v); });
  }
  auto got = outcome->Wait(stop, options.join_wait);
  auto fail = [&](Error e) -> Result<std::shared_ptr<Client>> {
    (void)client->socket_->Disconnect();
    return Fail(std::move(e));
  };
  if (!got) {
    // An empty outcome means either a stop or an expired join_wait; only the token tells them
    // apart.
    if (stop.stop_requested()) return fail(stopped());
    return fail(Error(T("wsclient.err_join_timeout", {{"Topic", topic}})));
  }
  const auto& [status, response] = *got;
  if (status == "timeout") return fail(Error(T("wsclient.err_join_timeout", {{"Topic", topic}})));
  if (status == "dial" || status == "refused") {
    const std::string cause = response.is_string() ? response.get<std::string>() : std::string();
    return fail(Error(T("wsclient.err_connect", {{"Error", WithoutToken(cause, cfg.Token)}}),
                      status == "refused" ? kLoginRefused : ""));
  }
  if (status == "error") {
    // This reason gets its own error kind, so callers can tell a second agent from a rejected
    // login; every other "error" reply becomes kLoginRefused.
    if (response.is_object() && response.contains("reason") && response["reason"].is_string() &&
        response["reason"].get<std::string>() == "agent_already_connected") {
      return fail(Error("another agent is already connected for this server", kAlreadyConnected));
    }
    return fail(Error(T("wsclient.err_join_refused", {{"Topic", topic}, {"Reason", PlainText(response)}}), kLoginRefused));
  }
  if (response.is_object()) {
    if (auto it = response.find("heartbeat_interval"); it != response.end() && it->is_number()) {
      // Fractions are cut: 45.9 gives 45 seconds, while 0.5 becomes 0 and leaves the 30-second
      // default. The upper bound keeps the casts within range.
      const double secs = std::trunc(it->get<double>());
      if (secs >= 1 && secs < 1e9) client->interval_ = std::chrono::seconds(static_cast<std::int64_t>(secs));
    }
    if (auto it = response.find("agent_id"); it != response.end() && it->is_number()) {
      const double d = std::trunc(it->get<double>());
      // Casting a double outside the int64 range is undefined, so the ends are clamped first, just
      // inside 2^63 (about 9.223e18): 1e19 gives INT64_MAX, 42.0 gives 42.
      const std::int64_t agent_id = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d);
      if (agent_id != cfg.AgentID) {
        cfg.AgentID = agent_id;
        // A failed save is only logged: cfg already holds the new id and the connection works
        // without the stored copy.
        if (auto r = identity::SaveAgentID(cfg.IdentityDir, agent_id); !r) {
          logger.Warn(T("wsclient.log_agent_id_cache_failed"), {{"error", r.error()}});
        }
      }
    }
  }

  // The heartbeat thread gets a raw pointer because a shared_ptr would keep the Client alive from
  // its own thread and ~Client would never run. Close joins the thread before the members go away.
  Client* raw = client.get();
  // The handlers copy the stop source, which shares its state with done_, instead of pointing to
  // the Client, so they may run after it is gone.
  client->socket_->OnClose([raw_done = client->done_] () mutable { raw_done.request_stop(); });
  client->socket_->OnError([raw_done = client->done_, logger](const Error& e) mutable {
    logger.Warn(T("wsclient.log_socket_error"), {{"error", e}});
    raw_done.request_stop();
  });
  // A drop between the join reply and the registration above ran no
  // handler: the socket is then already closing or closed, and done fires
  // here. Any later drop runs the handlers.
  if (!client->socket_->IsConnected()) client->done_.request_stop();
  try {
    // Started last: interval_ has its final value by now and is not written again, so the loop
    // reads it without a lock.
    client->heartbeat_ = std::thread([raw, probe = options.host_status] { raw->HeartbeatLoop(probe); });
  } catch (const std::system_error& e) {
    return fail(Error(T("wsclient.err_connect", {{"Error", e.what()}})));
  }
  logger.Info(T("wsclient.log_connected"), {{"topic", topic}, {"heartbeat_interval", FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(client->interval_))}});
  return client;
}

void Client::HeartbeatLoop(std::function<HostStatus(std::stop_token)> host_status) {
  std::mutex mu;
  std::condition_variable_any cv;
  const auto done = done_.get_token();
  // Built once, here rather than in Connect: the host probe may take a
  // while and must not hold up the connection nor its closing.
  const Json payload = HeartbeatPayload(host_status ? host_status(done) : HostStatus{});
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false and nothing notifies `cv`, so this is a sleep that a stop
      // can cut short. It comes before the push, so the first heartbeat leaves one interval after
      // the payload is built.
      cv.wait_for(lock, done, interval_, [] { return false; });
    }
    if (done.stop_requested()) return;
    // A failed push does not end the loop; only done_ does.
    if (auto r = Push("heartbeat", payload); !r) {
      logger_.Warn(T("wsclient.log_heartbeat_failed"), {{"error", r.error()}});
    }
  }
}

// Closing here also joins the heartbeat thread; destroying a std::thread that is still joinable
// would terminate the process.
Client::~Client() { Close(); }

void Client::On(const std::string& event, Callback handler) { channel_->On(event, std::move(handler)); }

void Client::OnDropped(const std::string& event, Callback handler) {
  channel_->OnDropped(event, std::move(handler));
}

Result<wsclient::Push> Client::Push(const std::string& event, Json payload) {
  return channel_->Send(event, std::move(payload));
}

Result<Json> Client::PushAndWait(std::stop_token stop, const std::string& event, Json payload,
                                 std::chrono::milliseconds timeout) {
  auto push = Push(event, std::move(payload));
  if (!push) return Fail(push.error());
  auto outcome = std::make_shared<Outcome>();
  for (const char* status : {"ok", "error", "timeout"}) {
    push->Receive(status, [outcome, s = std::string(status)](const Json& v) { outcome->Setter(s)(v); });
  }
  // The end of the connection ends the wait too: no reply can come then,
  // and the push's own time-out no longer runs once the socket is stopped.
  const std::stop_token done = done_.get_token();
  // Wait takes a single token, so both stops feed this source. A stop_callback runs at once if its
  // token is already stopped, so an earlier cancellation or drop is not missed. The source is
  // declared first so that it outlives both callbacks.
  std::stop_source either;
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  std::stop_callback on_done(done, [&] { either.request_stop(); });
  auto got = outcome->Wait(either.get_token(), timeout);
  if (!got) {
    // If both stops have fired, the caller's own is the one reported.
    if (stop.stop_requested()) return Fail(StopError(stop));
    if (done.stop_requested()) return Fail(T("wsclient.err_push_connection_lost", {{"Event", event}}));
    return Fail(T("wsclient.err_push_timeout", {{"Event", event}}));
  }
  if (got->first == "ok") return std::move(got->second);
  if (got->first == "error") {
    return Fail(T("wsclient.err_push_refused", {{"Event", event}, {"Reason", PlainText(got->second)}}), kPushRefused);
  }
  return Fail(T("wsclient.err_push_server_timeout", {{"Event", event}}));
}

void Client::Close() {
  // Held for the whole shutdown, so a second caller returns only once the first has finished.
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  // A socket that is not connected has no one to say goodbye to (and after
  // a failed Connect it is already stopped, so no reply would ever run).
  if (channel_ && socket_ && socket_->IsConnected()) {
    if (auto leave = channel_->Leave()) {
      // A short wait so the leave is answered before the socket goes away.
      auto outcome = std::make_shared<Outcome>();
      for (const char* status : {"ok", "error", "timeout"}) {
        leave->Receive(status, [outcome, s = std::string(status)](const Json& v) { outcome->Setter(s)(v); });
      }
      (void)outcome->Wait({}, std::chrono::seconds(1));
    }
  }
  if (socket_) (void)socket_->Disconnect();
  // Requested before the join, or the heartbeat thread could sleep out its whole interval first.
  // Handlers set by Connect may not do it, since a failed Connect can get here before registering
  // them.
  done_.request_stop();
  if (heartbeat_.joinable()) heartbeat_.join();
}

std::stop_token Client::Done() const { return done_.get_token(); }

}  // namespace ostrel::wsclient
