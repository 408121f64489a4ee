// ISubsystem: a long-lived part of the agent whose workers the agent core starts and stops (the
// transport, the rule manager, the download manager, the batch instance pool, the automation manager).
//
// Threads:   Start and Stop may be called from any thread, but not both at once by design of the core,
//            which calls them from its own thread or under its mutex.
// Errors:    implementations log their own failures; Start and Stop raise nothing.
// Blocking:  Stop returns after the part's workers have ended.
#pragma once

namespace qxagent {

class ISubsystem {
 public:
  virtual ~ISubsystem() = default;

  // Starts the part's workers; a repeated call does nothing.
  virtual void Start() = 0;
  // Stops the part's workers and joins them.
  virtual void Stop() = 0;
};

}  // namespace qxagent
