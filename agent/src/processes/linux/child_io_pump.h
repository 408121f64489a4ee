// ChildIoPump: the agent's side of one launched child, moved on by the threads that wait for it. A poll
// loop, the pump, writes the text handed to the child's standard input, drains its standard output and
// error (each kept up to a cap; past it the pipe is still drained and the bytes dropped) and reaps the
// child when its pidfd reports its end (without a pidfd it looks every few milliseconds). It keeps the
// child's exit code.
//
// Threads:   the pump has no thread of its own: whichever caller waits on it (WaitForReap, WaitForInput,
//            TakeOutput, Quit; PumpWithoutWaiting runs one round without waiting) runs the poll loop while
//            no other thread does, so one thread pumps at a time and the others wait on a condition
//            variable. Every method may be called from any thread, except Start and Forget, which the
//            owner calls only while the pump is idle (before the first Start, or after Quit) and never
//            alongside each other.
// Ownership: owned by the child process object. Start takes over the launched child's descriptors;
//            Quit closes them. The child's id stays the owner's: it signals it only through
//            SignalUnlessEnded, which keeps a signal from reaching the id of a reaped child.
// Errors:    WaitForInput raises quorvex_error kProcessStdinWriteFailed when a write to the standard input
//            failed, a closed input included. A failed poll or waitpid is logged and the pump goes on;
//            nothing else raises.
// Blocking:  each wait ends at its condition or deadline; TakeOutput and Quit wait for the outputs' end,
//            which TakeOutput bounds by a grace period once the child has ended (see TakeOutput).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/system/mutex.h"
#include "processes/linux/child_launch.h"
#include "processes/linux/owned_descriptor.h"
#include "processes/linux/pipe_reader.h"

namespace process_tools::unix_like {

class ChildIoPump {
 public:
  using Clock = std::chrono::steady_clock;

  ChildIoPump(std::size_t output_cap, std::chrono::milliseconds output_grace);
  ChildIoPump(const ChildIoPump&) = delete;
  ChildIoPump& operator=(const ChildIoPump&) = delete;

  // Takes over the descriptors of a child that has just started.
  void Start(LaunchedChild child);

  // Pumps until the child has been reaped (true) or `deadline` has passed (false).
  bool WaitForReap(Clock::time_point deadline);
  // One round of the pump without waiting, unless another thread pumps already: what has happened
  // (the child's end above all) is taken into account.
  void PumpWithoutWaiting();

  // The child has been reaped (its exit code is known), or reaping it failed.
  bool HasEnded() const { return finished_; }
  bool ExitedNormally() const { return exited_normally_; }
  // The decoded wait status (see linux/wait_status.h); -1 before the end and when reaping failed.
  int ExitCode() const { return exit_code_; }

  // Runs `signal` unless the child `pid` has ended, reaped or not (a child that has ended leaves its group
  // alone), and returns its result; false without running it otherwise. No reap runs meanwhile, so the
  // signal cannot reach an id that the child has given back.
  bool SignalUnlessEnded(pid_t pid, const std::function<bool()>& signal);

  // The run's time limit, past which TakeOutput waits no longer for the outputs' end.
  void SetRunDeadline(Clock::time_point deadline);

  // Hands `text` to the child's standard input, or closes the input when there is nothing to write or
  // nobody to read it. What the pipe takes at once is written here; the rest by the pump. Only the first
  // text of a launch is used. True when the pump got a text to write; `launch` is the launch it belongs to.
  bool HandInput(std::string text, unsigned int& launch);
  // The launch that a text handed over now belongs to.
  unsigned int LaunchNumber();
  // Pumps until the input of `launch` has been written whole or given up, or another launch began.
  // Raises kProcessStdinWriteFailed when a write of that launch failed.
  void WaitForInput(unsigned int launch);

  // A stream of this launch passed the cap: known once the outputs have ended, or as soon as the pump
  // has read past the cap.
  bool IsOutputCut();
  bool HasPassedCap() const { return cap_passed_; }
  // Waits until both outputs have ended and moves them out; false when this launch's output was taken
  // already (or nothing was launched). Once the child has ended it waits at most the grace period (and
  // never past the run's time limit), then has the pump stop reading: a background process that
  // inherited the output and keeps it open must not block the caller for the rest of a long limit.
  bool TakeOutput(std::string& out, std::string& err);

  // Has the pump give up the input and the outputs (once the child has been reaped), waits until it is
  // idle and closes its descriptors. The owner has stopped the child before.
  void Quit();
  // Forgets the launch: its input, output and exit code; a wait for its input ends.
  void Forget();

 private:
  // The standard input of one launch, from the launch until it is closed.
  enum class InputPhase {
    Held,     // the object holds the write end; nothing was handed over
    Feeding,  // handed to the pump, which writes it
    Done,     // written whole, given up or failed; the write end is closed
  };

  // The standard input that the pump writes.
  struct Input {
    OwnedDescriptor fd;
    std::string text;
    std::size_t written = 0;
  };

  // What the pump works on. Only the thread that holds the pump (pumping_) touches it, and a launch or a
  // clean-up only while the pump is idle.
  struct Pump {
    pid_t pid = -1;
    OwnedDescriptor pidfd;
    // Standard output and standard error, read ends; closed at their end.
    OwnedDescriptor outputs[2];
    CappedOutput collected[2];
    Input input;
    bool reaped = false;

    // Whether anything is left to do: a child to reap, an output to read or an input to write.
    bool Active() const { return !reaped || outputs[0].IsOpen() || outputs[1].IsOpen() || input.fd.IsOpen(); }
  };

  template <typename Done>
  bool PumpUntil(qxagent::UniqueLock& state, Clock::time_point deadline, Done done) QX_REQUIRES(state_mutex_);
  void PumpOnce(Clock::time_point deadline);
  void PollOnce(Pump& pump, int wake_fd, Clock::time_point deadline);
  bool Reap(pid_t pid);
  void WriteSome(Input& input);
  void WriteAfterEnd(pid_t pid, Input& input);
  void FinishInput(Input& input, int error);
  void PublishOutput(CappedOutput (&collected)[2]);
  void WakePump() QX_REQUIRES(state_mutex_);
  void WaitForOutputEnd(qxagent::UniqueLock& state) QX_REQUIRES(state_mutex_);

  // Constant after construction.
  const std::size_t output_cap_;
  const std::chrono::milliseconds output_grace_;

  // state_changed_ is notified on every change of what it guards, and also when finished_ is set.
  qxagent::Mutex state_mutex_;
  qxagent::CondVar state_changed_;
  // The launched child, for log lines of the callers' side.
  pid_t child_id_ QX_GUARDED_BY(state_mutex_) = -1;
  // Wakes a thread that waits in the pump's poll (an eventfd); open from the launch to the clean-up.
  OwnedDescriptor wake_ QX_GUARDED_BY(state_mutex_);
  // A thread pumps (only one at a time); the pump has something left to do.
  bool pumping_ QX_GUARDED_BY(state_mutex_) = false;
  bool pump_active_ QX_GUARDED_BY(state_mutex_) = false;
  // Changes at every clean-up, so that a wait for the input of an earlier launch ends.
  unsigned int launch_number_ QX_GUARDED_BY(state_mutex_) = 0;
  // The child has been reaped (finished_ is set).
  bool child_reaped_ QX_GUARDED_BY(state_mutex_) = true;
  Clock::time_point run_deadline_ QX_GUARDED_BY(state_mutex_) = Clock::time_point::max();
  // Standard input: the write end while the object holds it, the text while the pump has not taken it,
  // and the errno of a failed write.
  InputPhase input_phase_ QX_GUARDED_BY(state_mutex_) = InputPhase::Done;
  OwnedDescriptor stdin_write_ QX_GUARDED_BY(state_mutex_);
  std::string input_text_ QX_GUARDED_BY(state_mutex_);
  int input_error_ QX_GUARDED_BY(state_mutex_) = 0;
  // Output: TakeOutput has not delivered this launch's output yet; both streams have ended (or were
  // cancelled) and their texts are here; TakeOutput asked the pump to stop reading; a clean-up asked the
  // pump to give up the input and the outputs.
  bool output_pending_ QX_GUARDED_BY(state_mutex_) = false;
  bool output_ended_ QX_GUARDED_BY(state_mutex_) = false;
  std::string out_text_ QX_GUARDED_BY(state_mutex_);
  std::string err_text_ QX_GUARDED_BY(state_mutex_);
  // A stream of this launch passed the output cap.
  bool output_cut_ QX_GUARDED_BY(state_mutex_) = false;
  bool cancel_output_ QX_GUARDED_BY(state_mutex_) = false;
  bool quit_ QX_GUARDED_BY(state_mutex_) = false;

  // Touched by the thread that set pumping_, and by a launch or a clean-up while the pump is idle.
  Pump pump_;

  // Held while reaping and while signalling, so that no signal can reach a reaped child's id.
  qxagent::Mutex reap_mutex_;
  std::atomic<bool> exited_normally_{false};
  std::atomic<bool> finished_{false};
  // Set by the pump once a stream of this launch has passed the cap; cleared by Start.
  std::atomic<bool> cap_passed_{false};
  std::atomic<int> exit_code_{-1};
};

}  // namespace process_tools::unix_like
