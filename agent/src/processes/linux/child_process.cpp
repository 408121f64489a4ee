#include "processes/child_process.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "foundation/log/logger.h"
#include "foundation/system/mutex.h"
#include "processes/linux/child_io_pump.h"
#include "processes/linux/child_launch.h"
#include "processes/linux/child_stop.h"
#include "processes/linux/steady_deadline.h"

namespace process_tools::unix_like {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The child process of the agent: starts it (linux/child_launch.h), leaves its descriptors and its reaping
// to the pump (linux/child_io_pump.h) and stops it (linux/child_stop.h); this class keeps the state of
// one launch between them: when it began, its time limit, and whether it timed out.
class ChildProcess final : public IChildProcess {
 public:
  ChildProcess(const ChildProcessTimings& timings, std::filesystem::path working_folder,
               ChildLifetime lifetime)
      : timings_(timings),
        working_folder_(std::move(working_folder)),
        lifetime_(lifetime),
        pump_(timings.output_cap, timings.output_grace) {}

  ~ChildProcess() override {
    try {
      CleanupChild();
    } catch (...) {
      QXLOG(qxlogger::TL::Error, "Something wring while cleanup child process");
    }
  }

  bool Launch(const std::filesystem::path& path, const std::vector<std::string>& arguments,
              const EnvironmentMap& environment, const std::shared_ptr<IUserSession>& session,
              bool inherit_environment) override {
    qxagent::MutexLock api(api_mutex_);
    if (child_id_ != -1 && !pump_.HasEnded()) {
      return false;
    }
    SetLaunching(true);
    struct LaunchingGuard {
      ChildProcess* self;
      ~LaunchingGuard() { self->SetLaunching(false); }
    } launching{this};
    CleanupChild();
    StartWatching(StartChild(path, arguments, environment, inherit_environment, session, working_folder_,
                             timings_.exec_report_cap, lifetime_));
    return true;
  }

  bool Wait(milliseconds timeout, const std::function<bool()>& stop, milliseconds poll) override {
    qxagent::MutexLock api(api_mutex_);
    if (child_id_ == -1) {
      return false;
    }
    const Clock::time_point deadline = SaturatingAdd(launch_time_.load(), timeout);
    pump_.SetRunDeadline(deadline);
    const milliseconds step = poll.count() > 0 ? poll : milliseconds(1);
    const bool stop_at_cap = timings_.past_cap == OutputPastCap::kStopRun;
    const auto stop_requested = [&stop, stop_at_cap, this] {
      return (stop && stop()) || (stop_at_cap && pump_.HasPassedCap());
    };
    // The stop is asked only while the child runs: a caller may take a "stop" answer to mean that its
    // run was cut short.
    bool stopping = !pump_.HasEnded() && stop_requested();
    UpdateTimedOut(deadline);
    while (!pump_.HasEnded() && !stopping && !timed_out_) {
      pump_.WaitForReap(std::min(SaturatingAdd(Clock::now(), step), deadline));
      if (pump_.HasEnded()) {
        break;
      }
      stopping = stop_requested();
      UpdateTimedOut(deadline);
    }
    if (pump_.HasEnded()) {
      // Ended by itself, even if the limit passed a moment before this look.
      timed_out_ = false;
      return pump_.ExitedNormally();
    }
    if (!StopChild()) {
      // The child ended by itself while the limit or the stop came: it was not stopped.
      timed_out_ = false;
      return pump_.ExitedNormally();
    }
    return false;
  }

  void SendStdin(const std::string& text, Encoding /*encoding*/) override {
    unsigned int launch = 0;
    if (pump_.HandInput(text, launch)) {
      pump_.WaitForInput(launch);
    }
  }

  void FeedStdin(std::string text, Encoding /*encoding*/) override {
    unsigned int launch = 0;
    pump_.HandInput(std::move(text), launch);
  }

  void WaitForStdin() override { pump_.WaitForInput(pump_.LaunchNumber()); }

  bool IsRunning() override {
    qxagent::MutexLock api(api_mutex_);
    pump_.PumpWithoutWaiting();
    return child_id_ != -1 && !pump_.HasEnded();
  }

  int GetExitCode() override {
    pump_.PumpWithoutWaiting();
    return pump_.ExitCode();
  }
  bool IsTimedOut() override { return timed_out_; }
  bool IsOutputCut() override { return pump_.IsOutputCut(); }

  bool ReadOutput(const std::function<void(bool, const std::string&)>& callback,
                  Encoding /*encoding*/) override {
    qxagent::MutexLock output(output_mutex_);
    std::string out;
    std::string err;
    if (!pump_.TakeOutput(out, err)) {
      return false;
    }
    // A run stopped at the cap stops its whole group, even when the child had ended by itself before its
    // output was read past the cap and only what it left behind held the output open.
    if (timings_.past_cap == OutputPastCap::kStopRun && pump_.HasPassedCap() && pump_.HasEnded()) {
      StopGroupLeftBehind(child_id_, timings_.stop_waits);
    }
    callback(false, out);
    callback(true, err);
    return true;
  }

  void Stop() override {
    {
      qxagent::UniqueLock launch(launch_mutex_);
      launch_changed_.Wait(launch, [this]() QX_REQUIRES(launch_mutex_) { return !launching_; });
    }
    StopChild();
  }

 private:
  void SetLaunching(bool launching) {
    {
      qxagent::MutexLock launch(launch_mutex_);
      launching_ = launching;
    }
    launch_changed_.NotifyAll();
  }

  // Starts the launch's clock and hands the child, whose exec has been seen, to the pump, which from now
  // on reads its outputs and reaps it on whichever thread waits for it (no reader or watch thread).
  void StartWatching(LaunchedChild child) {
    launch_time_ = Clock::now();
    child_id_ = child.pid;
    pump_.Start(std::move(child));
  }

  void UpdateTimedOut(Clock::time_point deadline) {
    timed_out_ = !pump_.HasEnded() && Clock::now() >= deadline;
  }

  // The stop escalation (linux/child_stop.h). Returns whether any signal was sent, once the child has
  // been reaped.
  bool StopChild() { return StopChildGroup(child_id_, pump_, timings_.stop_waits); }

  // Stops the child, has the pump give up what is left (once the child is reaped) and forgets the launch.
  void CleanupChild() {
    StopChild();
    pump_.Quit();
    {
      // A ReadOutput that took this launch's output delivers it before the launch is forgotten.
      qxagent::MutexLock output(output_mutex_);
      pump_.Forget();
    }
    timed_out_ = false;
    launch_time_ = Clock::time_point::max();
    child_id_ = -1;
  }

  // Constant after construction.
  const ChildProcessTimings timings_;
  const std::filesystem::path working_folder_;
  const ChildLifetime lifetime_;

  std::atomic<Clock::time_point> launch_time_{Clock::time_point::max()};
  std::atomic<int> child_id_{-1};
  std::atomic<bool> timed_out_{false};

  // Taken for the whole of Launch, Wait and IsRunning.
  qxagent::Mutex api_mutex_;

  qxagent::Mutex launch_mutex_ QX_ACQUIRED_AFTER(api_mutex_);
  qxagent::CondVar launch_changed_;
  // launch_changed_ is notified when it changes. A Stop waits for a launch in progress, so that it reaches
  // the child the launch makes.
  bool launching_ QX_GUARDED_BY(launch_mutex_) = false;

  // Serialises ReadOutput, and keeps a clean-up from forgetting the output while it is delivered.
  qxagent::Mutex output_mutex_ QX_ACQUIRED_AFTER(api_mutex_);

  ChildIoPump pump_;
};

}  // namespace

}  // namespace process_tools::unix_like

namespace process_tools {

std::unique_ptr<IChildProcess> MakeChildProcess(const ChildProcessTimings& timings,
                                                std::filesystem::path working_folder,
                                                ChildLifetime lifetime) {
  return std::make_unique<unix_like::ChildProcess>(timings, std::move(working_folder), lifetime);
}

}  // namespace process_tools
