// Memory storages: the storage interfaces over documents kept in memory, for components that need a
// storage but no file (and as the in-memory stand-in for a file storage in tests).
//
// Threads:  every operation may run on any thread; each storage and the maker take their own lock.
// Ownership: the maker keeps its storages weakly; a key's storage, and its document, is gone once every
//           user has let it go, and the next Make of that key starts again from null.
// Errors:   nothing raises.
#pragma once

#include <memory>

#include "foundation/storage/storage.h"

namespace qxagent {

// A storage holding null until written.
IStorage::Ptr MakeMemoryStorage();

// Makes a memory storage per key.
std::shared_ptr<IStorageMaker> MakeMemoryStorageMaker();

}  // namespace qxagent
