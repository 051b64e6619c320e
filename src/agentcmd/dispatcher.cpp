#include "agentcmd/dispatcher.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "agentcmd/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "platform/base/scope.h"
#include "signing/signing.h"

namespace ostrel::agentcmd {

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
    connection->OnDropped(event, [weak, event](const nlohmann::json& raw) {
      if (auto self = weak.lock()) self->RefuseDropped(event, raw);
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

OrderContext::Shares Dispatcher::shares() const {
  return {cfgOwner_, orders_, logger_, safety_, healthTargets_, lifecycle_, retry_};
}

std::vector<healthcheck::Target> Dispatcher::getHealthTargets() const { return healthTargets_->Get(); }

void Dispatcher::setHealthTargets(std::vector<healthcheck::Target> targets) { healthTargets_->Set(std::move(targets)); }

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
  ProcessControl& process = orders_->process();
  if (!process.Accepting()) {
    refuse(event, *order, i18n::T("agentcmd.err_decommissioning"));
    return;
  }
  if (!orders_->limits().TryStart()) {
    refuse(event, *order, i18n::T("agentcmd.err_too_many_orders", {{"Limit", OrderLimits::kMaxRunningOrders}}));
    return;
  }
  // Closed before the decommission's own task starts, so that no order
  // verified after this one slips in before the keys are wiped.
  if (found->closes_intake) process.StopAccepting();
  logger_.Info(i18n::T("agentcmd.log_order_received"), {{"event", event}, {"command_id", order->command_id}});
  // Counted from now, so that an update or a decommission ordered right
  // after already waits for it.
  if (found->operation) orders_->claims().BeginOperation();
  const orders::Route route = *found;
  // The handler's context holds shares of what it uses, not this dispatcher.
  auto run = [shares = shares(), route, command_id = order->command_id, payload = order->payload,
              raw = nlohmann::json(raw)](std::stop_token stop) {
    const std::shared_ptr<OrderState> orders = shares.orders;
    const OrderContext ctx(shares, std::move(stop));
    ScopeExit end([&] {
      if (route.operation) orders->claims().EndOperation();
      orders->limits().End();
    });
    if (route.handler == nullptr) {
      ctx.logger().Warn("order not handled by this build", {{"event", route.event}, {"command_id", command_id}});
      return;
    }
    route.handler(ctx, orders::Incoming{command_id, payload, raw});
  };
  if (orders_->tasks().StartOrder(std::move(run))) return;
  if (found->operation) orders_->claims().EndOperation();
  orders_->limits().End();
  if (found->closes_intake) process.ResumeAccepting();
  refuse(event, *order, i18n::T("agentcmd.err_too_many_orders", {{"Limit", OrderLimits::kMaxRunningOrders}}));
}

void Dispatcher::refuse(const std::string& event, const signing::Order& order, const std::string& reason) {
  logger_.Warn(i18n::T("agentcmd.log_order_rejected"),
               {{"event", event}, {"command_id", order.command_id}, {"error", reason}});
  // The dashboard waits for the answer of an order it sent: give it now, as
  // the order's own failure. Sent without waiting, so that the arrival of
  // orders is never held up by a reply.
  for (const orders::Reply& reply : orders::refusalReplies(event, order.command_id, order.payload, reason)) {
    if (auto sent = client_->Push(reply.event, reply.payload); !sent) {
      logger_.Warn(i18n::T("agentcmd.log_failed_push_failed"), {{"event", reply.event}, {"error", sent.error()}});
    }
  }
}

void Dispatcher::RefuseDropped(const std::string& event, const nlohmann::json& raw) {
  Result<signing::Order> order = verifier_.Verify(event, raw);
  if (!order) {
    logger_.Warn(i18n::T("agentcmd.log_order_rejected"), {{"event", event}, {"error", order.error()}});
    return;
  }
  refuse(event, *order, i18n::T("agentcmd.err_order_queue_full"));
}

void Dispatcher::PushDatabases() { agentcmd::PushDatabases(*client_, logger_); }

void Dispatcher::FlushInterrupted() {
  auto markers = tracker_.Pending();
  if (!markers) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_scan_failed"), {{"error", markers.error()}});
    return;
  }
  const OrderContext ctx = context({});
  OperationClaims& claims = orders_->claims();
  for (const auto& m : *markers) {
    // Running here: its handler reports it.
    if (!claims.Claim(tracker_, m.File)) continue;
    auto sent = DeliverMarker(ctx, m);
    claims.Release(tracker_, m.File);
    if (!sent) {
      logger_.Warn(i18n::T("agentcmd.log_interrupted_flush_failed"),
                   {{"kind", m.Kind}, {"id", m.ID}, {"error", sent.error()}});
    }
  }
}

void Dispatcher::pushHealthChange(std::int64_t database_id, bool up) {
  auto pushed = client_->Push("database_health_changed", {{"database_id", database_id}, {"up", up}});
  if (!pushed) {
    logger_.Warn(i18n::T("agentcmd.log_health_change_push_failed"),
                 {{"database_id", database_id}, {"error", pushed.error()}});
  }
}

}  // namespace ostrel::agentcmd
