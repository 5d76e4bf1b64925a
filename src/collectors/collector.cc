/*
 * Runs collector statements with the marker, time-out and canceller, and turns their rows into one
 * sample per tick. A Poller owns the task's error logger and shares it with its RowCollector. On
 * each tick it calls Begin, then Row for each row, then Empty and Finish before sending. RunTask
 * wraps a body in a check-in and a ticker subscription, both undone on every way out.
 */
#include "collectors/collector.h"

#include <utility>

#include "log/log.h"

namespace zv::collectors {

Result<std::unique_ptr<db::Rows>> Env::Query(std::string_view statement,
                                             std::chrono::seconds timeout) const {
  db::QueryOptions o;
  o.timeout = timeout;
  o.canceller = canceller;
  std::string text = marker;
  text += statement;
  return db->Query(text, {}, o);
}

std::unique_ptr<log::logerr::errorState> NewErrorLogger(std::string_view name, const Env& env) {
  log::logerr::LogFunc warn = env.warn;
  if (!warn) warn = [](const std::string& msg) { log::Warnln(msg); };
  return log::logerr::New(std::string(name) + " error", std::move(warn),
                          log::logerr::SetErrorDigestor(log::logerr::DigestorCode),
                          log::logerr::SetMaxFramesToLog(0),
                          log::logerr::SetUptimeSource(env.uptime));
}

Status rowsLoop(db::Rows& rows, log::logerr::errorState* logErr, checkin::State* state,
                const std::function<Status()>& rowFunc) {
  struct Closer {
    db::Rows& r;
    // The result of Close is discarded, so the error reported is the walk's own.
    ~Closer() { (void)r.Close(); }
  } closer{rows};
  Status err;
  while (rows.Next()) {
    err = rowFunc();
    if (!err.ok()) break;
  }
  // A rowFunc error takes precedence, and the rows are asked why iteration ended only after a
  // clean walk.
  if (err.ok()) err = rows.Err();
  if (!err.ok() && logErr != nullptr) logErr->Update(err);
  if (state != nullptr) state->CondOk(err.ok());
  return err;
}

telemetry::Sample SampleFor(const Env& env, TimePoint tick) {
  return telemetry::NewSample(env.host_id, telemetry::Ts::FromTime(tick));
}

Poller::Poller(const Env& env, PollPlan plan, std::unique_ptr<RowCollector> rows)
    : env_(env),
      plan_(std::move(plan)),
      rows_(std::move(rows)),
      log_(NewErrorLogger(plan_.name, env_)) {
  rows_->SetLogger(log_.get());
}

bool Poller::Poll(TimePoint tick, checkin::State& state) {
  telemetry::Sample sample = SampleFor(env_, tick);
  auto rows = env_.Query(plan_.statement, plan_.timeout);
  if (!rows) {
    // Statements cut short by the agent's stop are no news.
    if (env_.Stopping()) return false;
    // A failed statement marks the check-in as failed and sends nothing; the next tick tries
    // again.
    log_->Update(rows.error());
    state.Error("");
    return false;
  }
  rows_->Begin();
  db::Rows& r = **rows;
  // rowsLoop already logs a row or iteration error and sets the check-in, so Poll only returns
  // false here.
  Status s = rowsLoop(r, log_.get(), &state, [&] { return rows_->Row(r, sample); });
  if (!s.ok()) return false;
  // Empty is asked before Finish, so totals are never added to a tick whose rows gave no points.
  if (rows_->Empty(sample)) {
    if (!plan_.empty_error.empty()) log_->Update(MakeError(plan_.empty_error));
    return false;
  }
  rows_->Finish(sample);
  return env_.samples->Send(std::move(sample));
}

void Poller::Run(TickQueue& ticks, checkin::State& state) {
  while (auto tick = ticks.Recv()) Poll(*tick, state);
}

void RunTask(std::string_view name, checkin::Registry& registry, runtime::polytick::Ticker& ticker,
             const TaskBody& body) {
  std::shared_ptr<checkin::State> state = registry.StartWithTimeout(std::string(name), Duration(0));
  // Declared before the subscription, exit is destroyed last, so the check-in ends only after
  // Leave has unsubscribed.
  checkin::ExitOnReturn exit(state);
  std::shared_ptr<runtime::polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  struct Leave {
    runtime::polytick::Subscriber& s;
    ~Leave() { s.Unsubscribe(); }
  } leave{*sub};
  std::shared_ptr<TickQueue> ticks = sub->C();
  body(*sub, *ticks, *state);
}

}  // namespace zv::collectors
