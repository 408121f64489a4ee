// The storage interfaces of the agent's JSON state documents (settings, proxy state, rules and their
// states, automations and schedule states, batch runs, self-update state).
//
// A component is handed an IStorage (one document) or an IStorageMaker (one document per key) and only
// calls Read and Write; where and how the document is kept is the storage's business.
//
// Threads:  the implementations of this folder may be used from any thread; what a Write excludes is
//           said by each factory.
// Errors:   Read never fails for a missing or unparsable document (it gives null); implementations raise
//           quorvex_error when a stored document exists but cannot be read, and when a Write cannot be
//           stored. A failed Write leaves the stored document as it was. A document that exists but does
//           not parse is not "nothing stored": IsUnreadable tells the two apart for a caller that would
//           otherwise act on an empty document (deleting what the lost one named). An entry at the
//           document's name that is no file is left as it is: it reads as unreadable and a Write to it is
//           refused (named once in the log) rather than raised, so that no caller stops over it.
#pragma once

#include <memory>
#include <string>

#include "foundation/json/json.h"

namespace qxagent {

class IStorageReader {
 public:
  virtual ~IStorageReader() = default;
  // The stored document; null when nothing is stored.
  virtual Json Read() = 0;
  // True when the last Read found a stored document that does not parse (it read as null), and nothing
  // has been written since. False for storages that cannot hold such a document.
  virtual bool IsUnreadable() { return false; }
};

class IStorageWriter {
 public:
  virtual ~IStorageWriter() = default;
  // Replaces the stored document whole.
  virtual void Write(const Json& value) = 0;
};

class IStorage : public IStorageReader, public IStorageWriter {
 public:
  using Ptr = std::shared_ptr<IStorage>;
  ~IStorage() override = default;
};

class IStorageMaker {
 public:
  virtual ~IStorageMaker() = default;
  // The storage of one key: the same object for the same key as long as any user still holds it.
  virtual std::shared_ptr<IStorage> Make(const std::string& key) = 0;
};

}  // namespace qxagent
