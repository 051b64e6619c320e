#include "agentcmd/order_context.h"

#include <sys/stat.h>

#include "agentcmd/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "discover/discover.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd {

std::vector<healthcheck::Target> HealthTargets::Get() const {
  std::shared_lock lock(mu_);
  return targets_;
}

void HealthTargets::Set(std::vector<healthcheck::Target> targets) {
  std::unique_lock lock(mu_);
  targets_ = std::move(targets);
}

OrderContext::OrderContext(Shares shares, std::stop_token stop)
    : s_(std::move(shares)),
      client_(s_.orders->channel()),
      tracker_(resilience::Tracker::DirOf(s_.cfg->IdentityDir)),
      stop_(std::move(stop)) {}

Result<nlohmann::json> OrderContext::PushAndAck(const std::string& event, const nlohmann::json& payload) const {
  return client_->PushAndWait(event, payload, kAckTimeout);
}

void OrderContext::PushDatabases() const { agentcmd::PushDatabases(*client_, s_.logger); }

const internal::Lifecycle& OrderContext::lifecycle() const {
  static const internal::Lifecycle fixed;
  return s_.lifecycle ? *s_.lifecycle : fixed;
}

void PushDatabases(Channel& client, const log::Logger& logger) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : discover::Scan()) list.push_back({{"name", entry.Name}, {"engine", entry.Engine}});
  auto pushed = client.Push("databases", {{"databases", list}});
  if (!pushed) logger.Warn(i18n::T("agentcmd.log_databases_push_failed"), {{"error", pushed.error()}});
}

Result<void> DeliverMarker(const OrderContext& ctx, const resilience::Marker& m) {
  const OperationEvents& events = orders::EventsOf(m.Kind);
  std::string event = events.interrupted;
  nlohmann::json body = {{events.id_key, m.ID}};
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
  if (auto sent = ctx.PushAndAck(event, body); !sent) return Fail(sent.error());
  if (auto done = ctx.tracker().Remove(m.File); !done) {
    ctx.logger().Warn(i18n::T("agentcmd.log_tracker_done_failed"),
                      {{"kind", m.Kind}, {"id", m.ID}, {"error", done.error()}});
  }
  return {};
}

Operation::Operation(const OrderContext& ctx, std::string_view kind, std::int64_t id)
    : ctx_(ctx), events_(orders::EventsOf(kind)) {
  marker_.Kind = std::string(kind);
  marker_.ID = id;
  marker_.StartedAt = std::chrono::system_clock::now();
  marker_.File = ctx_.claims().ClaimNew(ctx_.tracker(), kind, id);
  if (auto started = ctx_.tracker().Write(marker_); !started) {
    ctx_.logger().Warn(i18n::T("agentcmd.log_tracker_start_failed"), {{events_.id_key, id}, {"error", started.error()}});
  }
}

Operation::~Operation() {
  if (held_) ctx_.claims().Release(ctx_.tracker(), marker_.File);
}

void Operation::Progress(int percent) {
  if (auto pushed = ctx_.client()->Push(events_.progress, {{events_.id_key, marker_.ID}, {"progress", percent}});
      !pushed) {
    ctx_.logger().Warn(i18n::T(events_.log_progress_push_failed),
                       {{events_.id_key, marker_.ID}, {"error", pushed.error()}});
  }
}

void Operation::KeepCompleted(const nlohmann::json& payload) { keep(events_.completed, payload); }

void Operation::Fail(const std::string& message) {
  if (ctx_.stop().stop_requested()) {
    // Cut short by the process's stop: not a result. The marker stays as it
    // is and the next start reports the operation interrupted.
    ctx_.logger().Warn(i18n::T("agentcmd.log_operation_stopped"),
                       {{events_.id_key, marker_.ID}, {"error", message}});
    return;
  }
  ctx_.logger().Warn(i18n::T(events_.log_failed), {{events_.id_key, marker_.ID}, {"error", message}});
  if (auto acked = finish(events_.failed, {{events_.id_key, marker_.ID}, {"error", message}}); !acked) {
    ctx_.logger().Warn(i18n::T(events_.log_failed_push_failed), {{events_.id_key, marker_.ID}, {"error", acked.error()}});
  }
}

void Operation::Complete(const nlohmann::json& payload) {
  if (auto acked = finish(events_.completed, payload); !acked) {
    ctx_.logger().Warn(i18n::T(events_.log_completed_push_failed),
                       {{events_.id_key, marker_.ID}, {"error", acked.error()}});
  }
}

void Operation::keep(const std::string& event, const nlohmann::json& payload) {
  marker_.FinalEvent = event;
  marker_.FinalPayload = payload.dump();
  if (auto kept = ctx_.tracker().Write(marker_); !kept) {
    ctx_.logger().Warn(i18n::T("agentcmd.log_tracker_start_failed"),
                       {{"kind", marker_.Kind}, {"id", marker_.ID}, {"error", kept.error()}});
  }
}

Result<void> Operation::finish(const std::string& event, const nlohmann::json& payload) {
  // The result goes into the marker before it is sent: a crash between the
  // dashboard's receipt and its acknowledgement then repeats the same result
  // at the next start, never contradicts it with "interrupted".
  keep(event, payload);
  CurrentChannel& current = *ctx_.s_.orders->channel();
  const std::shared_ptr<Channel> tried = current.Get();
  auto acked = ctx_.PushAndAck(event, payload);
  if (acked) {
    if (auto cleared = ctx_.tracker().Remove(marker_.File); !cleared) {
      ctx_.logger().Warn(i18n::T("agentcmd.log_tracker_done_failed"),
                         {{"kind", marker_.Kind}, {"id", marker_.ID}, {"error", cleared.error()}});
    }
    return {};
  }
  ctx_.claims().Release(ctx_.tracker(), marker_.File);
  held_ = false;
  // A connection that replaced the failed one flushes the markers after it
  // becomes current, and skipped this one while it was held: offer it the
  // result now. A connection made after this check finds it free.
  const std::shared_ptr<Channel> now = current.Get();
  if (now != nullptr && now != tried && ctx_.claims().Claim(ctx_.tracker(), marker_.File)) {
    auto delivered = DeliverMarker(ctx_, marker_);
    ctx_.claims().Release(ctx_.tracker(), marker_.File);
    if (delivered) return {};
  }
  return ostrel::Fail(acked.error());
}

}  // namespace ostrel::agentcmd
