#include "agentcmd/dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "agentcmd/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "discover/discover.h"
#include "i18n/i18n.h"
#include "platform/base/scope.h"
#include "signing/signing.h"

namespace ostrel::agentcmd {

namespace {

constexpr std::chrono::seconds kAckTimeout{15};

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const config::AgentConfig> cfg, std::shared_ptr<Channel> connection,
                       std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
                       std::shared_ptr<guard::SafetyApplier> safety, std::shared_ptr<OrderState> orders)
    : cfgOwner_(std::move(cfg)),
      cfg_(*cfgOwner_),
      orders_(std::move(orders)),
      connection_(std::move(connection)),
      client_(orders_->channel()),
      verifier_(std::move(server_key), orders_->nonces()),
      logger_(std::move(logger)),
      tracker_(resilience::Tracker::DirOf(cfg_.IdentityDir)),
      safety_(std::move(safety)) {}

Dispatcher::~Dispatcher() {
  if (!health_.joinable()) return;
  health_.request_stop();
  // The monitor may itself hold the last reference for a moment; it then ends
  // on its own right after this.
  if (health_.get_id() == std::this_thread::get_id()) health_.detach();
  else health_.join();
}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const config::AgentConfig> cfg,
                                          std::shared_ptr<Channel> connection,
                                          std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
                                          std::shared_ptr<guard::SafetyApplier> safety,
                                          std::shared_ptr<OrderState> orders, std::stop_token done) {
  if (!orders) {
    orders = std::make_shared<OrderState>();
    orders->channel()->Set(connection);
  }
  const std::int64_t seconds = cfg->HealthCheckIntervalSeconds < 1 ? 15 : cfg->HealthCheckIntervalSeconds;
  auto d = std::make_shared<Dispatcher>(std::move(cfg), connection, std::move(server_key), std::move(logger),
                                        std::move(safety), std::move(orders));
  std::weak_ptr<Dispatcher> weak = d;
  for (const orders::Route& route : orders::Routes()) {
    std::string event = route.event;
    // The channel holds only a weak reference: once the run loop lets go of a
    // dispatcher, its connection no longer keeps it alive; a running handler
    // holds a strong one until it returns.
    connection->On(event, [weak, event](const nlohmann::json& raw) {
      if (auto self = weak.lock()) self->HandleOrder(event, raw);
    });
  }
  d->health_ = std::jthread([weak, done, seconds](std::stop_token own) {
    // Ends with the connection or with the dispatcher, whichever comes first.
    std::stop_source both;
    std::stop_callback a(done, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    healthcheck::Loop(
        both.get_token(), std::chrono::seconds(seconds),
        [weak] {
          auto self = weak.lock();
          return self ? self->getHealthTargets() : std::vector<healthcheck::Target>{};
        },
        [weak](std::int64_t id, bool up) {
          if (auto self = weak.lock()) self->pushHealthChange(id, up);
        });
  });
  return d;
}

const internal::Lifecycle& Dispatcher::lifecycle() const {
  static const internal::Lifecycle fixed;
  return lifecycle_ ? *lifecycle_ : fixed;
}

std::vector<healthcheck::Target> Dispatcher::getHealthTargets() const {
  std::shared_lock lock(healthTargetsMu_);
  return healthTargets_;
}

void Dispatcher::setHealthTargets(std::vector<healthcheck::Target> targets) {
  std::unique_lock lock(healthTargetsMu_);
  healthTargets_ = std::move(targets);
}

void Dispatcher::HandleOrder(const std::string& event, const nlohmann::json& raw) {
  // Checked here, as the order arrives: an order accepted now is never
  // judged again, however long it then runs.
  Result<signing::Order> order = verifier_.Verify(event, raw);
  if (!order) {
    logger_.Warn(i18n::T("agentcmd.log_order_rejected"), {{"event", event}, {"error", order.error()}});
    return;
  }
  const orders::Route* found = nullptr;
  for (const orders::Route& route : orders::Routes())
    if (event == route.event) found = &route;
  if (found == nullptr) return;
  if (!orders_->Accepting()) {
    refuse(event, *order, i18n::T("agentcmd.err_decommissioning"));
    return;
  }
  if (!orders_->TryStartOrder()) {
    refuse(event, *order, i18n::T("agentcmd.err_too_many_orders", {{"Limit", OrderState::kMaxRunningOrders}}));
    return;
  }
  // Closed before the decommission's own task starts, so that no order
  // verified after this one slips in before the keys are wiped.
  if (found->closes_intake) orders_->StopAccepting();
  logger_.Info(i18n::T("agentcmd.log_order_received"), {{"event", event}, {"command_id", order->command_id}});
  // Counted from now, so that an update or a decommission ordered right
  // after already waits for it.
  if (found->operation) orders_->BeginOperation();
  const orders::Route route = *found;
  auto run = [self = shared_from_this(), route, command_id = order->command_id,
              payload = order->payload, raw = nlohmann::json(raw)] {
    ScopeExit end([&] {
      if (route.operation) self->orders_->EndOperation();
      self->orders_->EndOrder();
    });
    if (route.handler == nullptr) {
      self->logger_.Warn("order not handled by this build", {{"event", route.event}, {"command_id", command_id}});
      return;
    }
    route.handler(*self, orders::Incoming{command_id, payload, raw});
  };
  if (orders_->StartOrder(std::move(run))) return;
  if (found->operation) orders_->EndOperation();
  orders_->EndOrder();
  if (found->closes_intake) orders_->ResumeAccepting();
  refuse(event, *order, i18n::T("agentcmd.err_too_many_orders", {{"Limit", OrderState::kMaxRunningOrders}}));
}

void Dispatcher::refuse(const std::string& event, const signing::Order& order, const std::string& reason) {
  logger_.Warn(i18n::T("agentcmd.log_order_rejected"),
               {{"event", event}, {"command_id", order.command_id}, {"error", reason}});
  // The dashboard waits for the answer of an order it sent: give it now, as
  // the order's own failure. Sent without waiting, so that the arrival of
  // orders is never held up by a reply.
  nlohmann::json body;
  std::string reply;
  if (event == "run_backup") {
    body = {{"backup_id", payload::Integer(order.payload, "backup_id")}, {"error", reason}};
    reply = "backup_failed";
  } else if (event == "restore_backup") {
    body = {{"restore_id", payload::Integer(order.payload, "restore_id")}, {"error", reason}};
    reply = "restore_failed";
  } else if (event == "validate_folder") {
    body = {{"file_resource_id", payload::Integer(order.payload, "file_resource_id")},
            {"valid", false},
            {"error", reason}};
    reply = "folder_validation_result";
  }
  if (reply.empty() || body.begin().value() == 0) return;
  if (auto sent = client_->Push(reply, body); !sent) {
    logger_.Warn(i18n::T("agentcmd.log_failed_push_failed"), {{"event", reply}, {"error", sent.error()}});
  }
}

void Dispatcher::PushDatabases() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : discover::Scan()) list.push_back({{"name", entry.Name}, {"engine", entry.Engine}});
  auto pushed = client_->Push("databases", {{"databases", list}});
  if (!pushed) logger_.Warn(i18n::T("agentcmd.log_databases_push_failed"), {{"error", pushed.error()}});
}

void Dispatcher::FlushInterrupted() {
  auto markers = tracker_.Pending();
  if (!markers) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_scan_failed"), {{"error", markers.error()}});
    return;
  }
  for (const auto& m : *markers) {
    // Running here: its handler reports it.
    if (!orders_->Claim(tracker_, m.File)) continue;
    auto sent = deliverMarker(m);
    orders_->Release(tracker_, m.File);
    if (!sent) {
      logger_.Warn(i18n::T("agentcmd.log_interrupted_flush_failed"),
                   {{"kind", m.Kind}, {"id", m.ID}, {"error", sent.error()}});
    }
  }
}

Result<void> Dispatcher::deliverMarker(const resilience::Marker& m) {
  const bool restore = m.Kind == resilience::kKindRestore;
  std::string event = restore ? "restore_interrupted" : "backup_interrupted";
  nlohmann::json body = restore ? nlohmann::json{{"restore_id", m.ID}} : nlohmann::json{{"backup_id", m.ID}};
  if (!m.FinalEvent.empty()) {
    auto stored = nlohmann::json::parse(m.FinalPayload, nullptr, /*allow_exceptions=*/false);
    // A dump is recorded as done just before it is moved into place: if the
    // move never happened, the restore was cut short after all.
    const std::string output = payload::Text(stored, "output_path");
    struct stat st {};
    if (m.FinalEvent != "restore_completed" || output.empty() || ::lstat(output.c_str(), &st) == 0) {
      event = m.FinalEvent;
      body = std::move(stored);
    }
  }
  if (auto sent = client_->PushAndWait(event, body, kAckTimeout); !sent) return Fail(sent.error());
  if (auto done = tracker_.Remove(m.File); !done) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_done_failed"), {{"kind", m.Kind}, {"id", m.ID}, {"error", done.error()}});
  }
  return {};
}

Dispatcher::Operation::Operation(Dispatcher& d, std::string_view kind, std::int64_t id) : d_(d) {
  marker_.Kind = std::string(kind);
  marker_.ID = id;
  marker_.StartedAt = std::chrono::system_clock::now();
  marker_.File = d_.orders_->ClaimNew(d_.tracker_, kind, id);
  if (auto started = d_.tracker_.Write(marker_); !started) {
    d_.logger_.Warn(i18n::T("agentcmd.log_tracker_start_failed"),
                    {{kind == resilience::kKindRestore ? "restore_id" : "backup_id", id}, {"error", started.error()}});
  }
}

Dispatcher::Operation::~Operation() {
  if (held_) d_.orders_->Release(d_.tracker_, marker_.File);
}

void Dispatcher::Operation::Keep(const std::string& event, const nlohmann::json& payload) {
  marker_.FinalEvent = event;
  marker_.FinalPayload = payload.dump();
  if (auto kept = d_.tracker_.Write(marker_); !kept) {
    d_.logger_.Warn(i18n::T("agentcmd.log_tracker_start_failed"),
                    {{"kind", marker_.Kind}, {"id", marker_.ID}, {"error", kept.error()}});
  }
}

Result<void> Dispatcher::Operation::Finish(const std::string& event, const nlohmann::json& payload) {
  // The result goes into the marker before it is sent: a crash between the
  // dashboard's receipt and its acknowledgement then repeats the same result
  // at the next start, never contradicts it with "interrupted".
  Keep(event, payload);
  const std::shared_ptr<Channel> tried = d_.orders_->channel()->Get();
  auto acked = d_.client_->PushAndWait(event, payload, kAckTimeout);
  if (acked) {
    if (auto cleared = d_.tracker_.Remove(marker_.File); !cleared) {
      d_.logger_.Warn(i18n::T("agentcmd.log_tracker_done_failed"),
                      {{"kind", marker_.Kind}, {"id", marker_.ID}, {"error", cleared.error()}});
    }
    return {};
  }
  d_.orders_->Release(d_.tracker_, marker_.File);
  held_ = false;
  // A connection that replaced the failed one flushes the markers after it
  // becomes current, and skipped this one while it was held: offer it the
  // result now. A connection made after this check finds it free.
  const std::shared_ptr<Channel> now = d_.orders_->channel()->Get();
  if (now != nullptr && now != tried && d_.orders_->Claim(d_.tracker_, marker_.File)) {
    auto delivered = d_.deliverMarker(marker_);
    d_.orders_->Release(d_.tracker_, marker_.File);
    if (delivered) return {};
  }
  return Fail(acked.error());
}

void Dispatcher::pushHealthChange(std::int64_t database_id, bool up) {
  auto pushed = client_->Push("database_health_changed", {{"database_id", database_id}, {"up", up}});
  if (!pushed) {
    logger_.Warn(i18n::T("agentcmd.log_health_change_push_failed"),
                 {{"database_id", database_id}, {"error", pushed.error()}});
  }
}

}  // namespace ostrel::agentcmd
