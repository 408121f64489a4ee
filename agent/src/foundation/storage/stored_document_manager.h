// StoredDocumentManager: the logic shared by the owners of a server-sent document that the agent keeps
// in one state file and hands to one consumer (the alert rules, the automations). It accepts offered
// documents by "eTag" and "timestamp", stores the one it applies, and at start applies the newer of the
// received and the stored document, so that the consumer works also after a restart without the server.
//
// Offering (Offer): a document with an empty "eTag" is dropped silently; one whose list member is not of
// the list type is logged (texts.unchanged); after Stop nothing more is accepted; a document with the eTag
// of the last accepted one is dropped; one whose "timestamp" is below the last accepted one's is logged
// (texts.lower_timestamp, both timestamps cut to whole 64-bit numbers). Any other becomes the received
// document and wakes the worker. Timestamps compare as doubles; a missing one reads as 0.
// Applying, on the worker: the first step (after Start) applies the received document when its eTag is
// new against the stored one and its timestamp not lower (storing it first), else the stored document,
// else a null document; then it logs texts.started. Every later step applies the received document when
// its eTag differs from the applied one and its timestamp is not lower. A step that fails (the storage or
// `apply` raised) changes nothing and runs again, the first step included, after `error_backoff`, until it
// succeeds or the manager stops.
//
// Threads:   every method from any thread. Steps run on the worker holding the manager's mutex, the
//            storage's Write and `apply` included: lock order this manager, then whatever `apply` locks.
// Ownership: made by MakeStoredDocumentManager; holds the storage and `apply`. Start makes the worker
//            once; Stop ends it for good (Start after Stop does nothing); the destructor calls Stop.
// Errors:    nothing raises; failed steps are logged by the worker.
// Blocking:  Offer and Start wait while a step runs; Stop waits for the step under way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "foundation/storage/storage.h"
#include "foundation/system/async_processor.h"
#include "foundation/system/subsystem.h"

namespace qxagent {

// The log lines of one manager, each a format text written at the normal level.
struct StoredDocumentTexts {
  // Logged by the Start that makes the worker ("Starting RuleManager"); no placeholder.
  std::string starting;
  // Logged at the end of the first step that succeeded; no placeholder.
  std::string started;
  // Logged at the beginning and at the end of every Stop; no placeholder.
  std::string stopping;
  std::string stopped;
  // One placeholder: the refused document as compact JSON text.
  std::string unchanged;
  // Two placeholders: the refused document's timestamp, then the received one's.
  std::string lower_timestamp;
};

struct StoredDocumentOptions {
  StoredDocumentTexts texts;
  // An offered document is considered only when its member `list_key` has the type `list_type`.
  std::string list_key;
  Json::Type list_type = Json::Type::Object;
  // Hands a document to the consumer: the whole received or stored document, or null for none.
  std::function<void(const Json&)> apply;
  // The pause before a failed step runs again.
  std::chrono::milliseconds error_backoff = kDefaultErrorBackoff;
  // The name of the worker's thread.
  std::string thread_name = std::string(kDefaultWorkerName);
};

class IStoredDocumentManager : public ISubsystem {
 public:
  // Offers a whole document as the server sent it.
  virtual void Offer(Json document) = 0;
};

std::shared_ptr<IStoredDocumentManager> MakeStoredDocumentManager(std::shared_ptr<IStorage> storage,
                                                                  StoredDocumentOptions options);

// A storage that logs `saving_text` (one placeholder: the document as a message excerpt, its type, size
// and the start of its JSON text) at the normal level before each Write to `inner`, and reads `inner` as
// it is.
std::shared_ptr<IStorage> MakeSavingLoggedStorage(std::shared_ptr<IStorage> inner, std::string saving_text);

}  // namespace qxagent
