// File storages of JSON state documents: one document in one file (MakeFileStorage), or one member per
// key of a JSON object kept in one file (MakeFileStorageMaker and its variants with a filter or a
// transform).
//
// Files hold the document's compact JSON text on one line, keys in byte order, and are replaced whole
// through WriteFileAtomically, so a crash leaves the old or the new document. Nothing is cached: every
// Read reads and parses the file, every Write of a key reads, changes and rewrites the whole object. A
// key storage reads its object member by member: a Read builds only its key's value, and a Write holds
// texts (the file's, each member's printed value, the new file's) and one member's value at a time, never
// the values of the whole object; only the key storages of a transform build the whole object at a Write,
// since their transform takes it whole.
//
// Threads:  every operation runs under a lock held for the whole file access. A FileStorage has a lock of
//           its own; the key storages of one maker share the maker's lock for the file, so writes of
//           different keys from different threads are ordered and none is lost. Different objects made by
//           different factory calls on one file do not exclude each other: make one storage or one maker
//           per file and share it.
// Ownership: a maker keeps its key storages weakly; a key's storage is made again once every user has
//           let it go, and sees the same file. The maker forgets the keys of storages let go, so its
//           memory follows the storages held, not every key ever made. Destroying a storage or a maker
//           touches no file.
// Errors:   Read gives null for a missing, empty or unparsable file (a key storage also for a missing key or
//           a document that is not an object, which is damage as an unparsable file is). An entry at the name
//           that is no regular file (a folder, a FIFO) is named once at level Error and left: it reads as
//           null with IsUnreadable true, and a Write to it returns without storing anything. A file that
//           exists but cannot be read raises the errors of ReadWholeFile (kCannotOpenFileForReading to
//           kFailedReadAttempt), from Read and from a key storage's Write; a Write that cannot be stored
//           raises those of WriteFileAtomically (kCannotOpenFileForWriting to kFailedWriteAttempt) and leaves
//           the file as it was. A failed existence test other than "not found", or a failure to create
//           folders, raises std::filesystem::filesystem_error. An error of a filter or a transform passes to
//           the caller of Write, and the file stays as it was.
// Blocking: each call reads or writes one small file and waits for the disk.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/json/json.h"
#include "foundation/storage/storage.h"

namespace qxagent {

// Runs on each member of a key file's object at every Write, the written one included: false drops the
// member from the file.
using StorageFilter = std::function<bool(const std::string& key, const Json& value)>;

// Runs on the whole object of a key file at every Write, the written key already set in it: the result
// is what the file then holds.
using StorageTransform = std::function<Json(const Json& object)>;

// What is wrong with a parsed document's shape, in words that follow "it is JSON, but " ("the member
// \"queue\" is not an array"), or "" when the document is one the agent writes there.
using DocumentShape = std::function<std::string(const Json& document)>;

// One document in `file`. Nothing is read or created until used. Write creates the missing folders
// above an absolute path; a relative path gets none. A file whose JSON `shape` (if any) refuses is
// damage as a file that does not parse is: named, kept beside as "<name>.unreadable", read as null with
// IsUnreadable true.
IStorage::Ptr MakeFileStorage(const std::filesystem::path& file, DocumentShape shape = nullptr);

// The shape of a document that is an object, as most of the agent's stored documents are.
std::string ObjectShape(const Json& document);

// Key storages on the JSON object in `file`. A key's Write stores its value as the key's member (null
// included) and keeps the other members; a file that holds other JSON than an object is kept beside
// as "<name>.unreadable" and replaced by one. The file's
// folder must exist: a Write creates nothing but the file.
std::shared_ptr<IStorageMaker> MakeFileStorageMaker(const std::filesystem::path& file);

// The same, keeping at every Write only the members that `keep` keeps.
std::shared_ptr<IStorageMaker> MakeFileStorageMakerWithFilter(const std::filesystem::path& file,
                                                              StorageFilter keep);

// The same, storing at every Write what `transform` makes of the whole object (the file's object, or an
// empty one when the file holds none, with the key set to the value), whatever type the result has. A
// key's Read is null while the file holds no object.
std::shared_ptr<IStorageMaker> MakeFileStorageMakerWithTransform(const std::filesystem::path& file,
                                                                 StorageTransform transform);

}  // namespace qxagent
