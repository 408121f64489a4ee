#include "foundation/storage/file_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using ::testing::HasSubstr;

class FileStorageTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path File() const { return dir_.path() / "state.json"; }
  std::string FileText() const { return qxtest::ReadFile(File()); }
};

TEST_F(FileStorageTest, ReadingAMissingFileGivesNullAndCreatesNothing) {
  EXPECT_TRUE(MakeFileStorage(File())->Read().is_null());
  EXPECT_TRUE(MakeFileStorage(dir_.path() / "no" / "folder.json")->Read().is_null());
  EXPECT_TRUE(MakeFileStorageMaker(File())->Make("key")->Read().is_null());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(FileStorageTest, WriteCreatesMissingFoldersAndStoresTheDocumentOnOneLine) {
  const auto file = dir_.path() / "states" / "nested" / "doc.json";
  const auto storage = MakeFileStorage(file);
  const Json document(Json::object{{"b", Json::array{1, 2}}, {"a", "x"}});
  storage->Write(document);
  EXPECT_EQ(qxtest::ReadFile(file), R"({"a": "x", "b": [1, 2]})");
  EXPECT_EQ(storage->Read(), document);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  storage->Write(Json());
  EXPECT_EQ(qxtest::ReadFile(file), "null");
  EXPECT_TRUE(storage->Read().is_null());
}

TEST_F(FileStorageTest, RelativePathGetsNoFolders) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const auto storage = MakeFileStorage("missing/state.json");
  EXPECT_QX_ERROR(storage->Write(Json(1)), qxerrors::kCannotOpenFileForWriting);
  MakeFileStorage("state.json")->Write(Json(1));
  std::filesystem::current_path(previous);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  EXPECT_EQ(FileText(), "1");
}

TEST_F(FileStorageTest, TextThatIsNotOneJsonValueReadsAsNull) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"blanks", "  \n"},
      {"cut short", R"({"key": {"a": 1)"},
      {"trailing characters", R"({"key": 1} x)"},
      {"two values", R"({"key": 1}{"key": 2})"},
      {"comment", "// state\n{\"key\": 1}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    dir_.Write("state.json", text);
    EXPECT_TRUE(MakeFileStorage(File())->Read().is_null());
    EXPECT_TRUE(MakeFileStorageMaker(File())->Make("key")->Read().is_null());
  }
}

// Every kind of storage over a file that a disk fault cut short: the file reads as nothing stored, but
// it is named once at error level and its bytes are kept beside it before a Write replaces it; a second
// damage replaces the kept copy. Control: a file that parses is kept nowhere and named by nothing.
TEST_F(FileStorageTest, UnparsableFileIsNamedAndKeptBesideBeforeAnyWriteReplacesIt) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<IStorage>(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"document", [](const std::filesystem::path& file) { return MakeFileStorage(file); }},
      {"key", [](const std::filesystem::path& file) { return MakeFileStorageMaker(file)->Make("k"); }},
      {"key with a transform",
       [](const std::filesystem::path& file) {
         return MakeFileStorageMakerWithTransform(file, [](const Json& object) { return object; })->Make("k");
       }},
  };
  const std::string damaged = R"({"queue": [{"id": "a"}, {"id")";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path folder = dir_.path() / c.name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "state.json";
    const std::filesystem::path kept = folder / "state.json.unreadable";
    const auto write_file = [&](const std::string& text) {
      dir_.Write(std::filesystem::path(c.name) / "state.json", text);
    };

    // Control: a document that parses.
    write_file(R"({"k": 1})");
    const auto storage = c.make(file);
    EXPECT_FALSE(storage->Read().is_null());
    EXPECT_FALSE(storage->IsUnreadable());
    EXPECT_FALSE(std::filesystem::exists(kept));

    write_file(damaged);
    EXPECT_TRUE(storage->Read().is_null());
    EXPECT_TRUE(storage->IsUnreadable());
    EXPECT_TRUE(storage->Read().is_null());
    EXPECT_EQ(qxtest::ReadFile(kept), damaged);
    EXPECT_EQ(log->Count("Stored file " + file.string() + " cannot be parsed"), 1) << "named once per damage";

    storage->Write(Json(Json::object{{"k", 2}}));
    EXPECT_FALSE(storage->IsUnreadable());
    EXPECT_EQ(qxtest::ReadFile(kept), damaged);
    EXPECT_FALSE(storage->Read().is_null());

    // A new damage, found by a Write of a storage that never read the file: kept first, the newest.
    write_file("{");
    c.make(file)->Write(Json(Json::object{{"k", 3}}));
    EXPECT_EQ(qxtest::ReadFile(kept), "{");
    EXPECT_EQ(log->Count("Stored file " + file.string() + " cannot be parsed"), 2);
  }
}

// A link planted at a stored file's name, to a file that is no JSON: never read, never kept as
// ".unreadable", named at level Error; a write replaces the link and leaves its target as it was. Control:
// the same bytes in a file of their own are kept as ".unreadable".
TEST_F(FileStorageTest, ALinkAtAStoredFilesNameIsNeverReadNorKept) {
  const std::filesystem::path target = dir_.Write("victim/secret", "root-only, not JSON");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<IStorage>(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"document", [](const std::filesystem::path& file) { return MakeFileStorage(file); }},
      {"key", [](const std::filesystem::path& file) { return MakeFileStorageMaker(file)->Make("k"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path folder = dir_.path() / c.name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path link = folder / "link.json";
    std::filesystem::create_symlink(target, link);
    const auto storage = c.make(link);
    EXPECT_TRUE(storage->Read().is_null());
    EXPECT_FALSE(storage->IsUnreadable());
    EXPECT_FALSE(std::filesystem::exists(folder / "link.json.unreadable"));
    EXPECT_EQ(log->Count("Stored file " + link.string() + " is a symbolic link"), 1);
    storage->Write(Json(Json::object{{"k", 1}}));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(qxtest::ReadFile(target), "root-only, not JSON");

    const std::filesystem::path own = folder / "own.json";
    dir_.Write(std::filesystem::path(c.name) / "own.json", "root-only, not JSON");
    EXPECT_TRUE(c.make(own)->Read().is_null());
    EXPECT_EQ(qxtest::ReadFile(folder / "own.json.unreadable"), "root-only, not JSON");
  }
}

// Found from outside: a states file of another user (rules.json of nobody's) or one every user may write
// (automations.json of root's, 0666) was read and its eTag sent as the agent's own. Such a file is not
// read, reads as nothing stored, is named once however many storages read it (the agent reads one file
// from several threads), and the next write replaces it. So is one of root's that another group may write
// (nogroup, 0660: rules.json's eTag was sent). Control: the agent's own 0640 and 0644 files are read, and
// one that root's group may write.
TEST_F(FileStorageTest, AStoredFileOfAnotherUserOrOpenToEveryWriterIsNotRead) {
  const std::string document = R"({"eTag":"planted"})";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool read;
    gid_t group = static_cast<gid_t>(-1);
  };
  std::vector<Case> cases = {
      {"0666", 0666, ::geteuid(), false},
      {"0602", 0602, ::geteuid(), false},
      {"own 0640", 0640, ::geteuid(), true},
      {"own 0644", 0644, ::geteuid(), true},
      {"own group 0660", 0660, ::geteuid(), true, ::getegid()},
  };
  if (::geteuid() == 0) {
    cases.push_back({"nobody's", 0640, 65534, false});
    cases.push_back({"nogroup 0660", 0660, 0, false, 65534});
    cases.push_back({"nogroup 0620", 0620, 0, false, 65534});
    cases.push_back({"nogroup 0640", 0640, 0, true, 65534});
    cases.push_back({"root's group 0660", 0660, 0, true, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path file = dir_.Write(std::string(c.name) + "/state.json", document);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    const auto first = MakeFileStorage(file);
    const auto second = MakeFileStorageMaker(file)->Make("eTag");
    EXPECT_EQ(first->Read().is_null(), !c.read);
    EXPECT_EQ(second->Read().is_null(), !c.read);
    EXPECT_EQ(first->Read().is_null(), !c.read);
    EXPECT_FALSE(first->IsUnreadable());
    EXPECT_EQ(log->Count("Stored file " + file.string()), c.read ? 0 : 1);
    first->Write(Json(Json::object{{"eTag", "own"}}));
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & S_IWOTH, 0u);
    EXPECT_EQ(MakeFileStorage(file)->Read()["eTag"].string_value(), "own");
  }
}

// Found from outside: keeping a damaged file's bytes overwrote whatever held "<name>.unreadable". Only the
// agent's own older copy gives way (the newest is kept); anything else there is left, the damaged file
// too (no write replaces it), one Error line names both, and no temporary file stays. Control: the
// agent's own older copy is replaced and the write goes on.
TEST_F(FileStorageTest, UnparsableFileWhoseCopyNameHoldsSomethingElseIsNotReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& copy)> plant;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the agent's own older copy",
       [this](const std::filesystem::path& copy) {
         dir_.Write(std::filesystem::relative(copy, dir_.path()), "older copy");
       },
       true},
      {"a folder",
       [](const std::filesystem::path& copy) { std::filesystem::create_directories(copy / "inside"); },
       false},
      {"a link",
       [this](const std::filesystem::path& copy) {
         std::filesystem::create_symlink(dir_.Write("victim", "victim's"), copy);
       },
       false},
      {"a file with a second name",
       [this](const std::filesystem::path& copy) {
         std::filesystem::create_hard_link(dir_.Write("evidence", "earlier evidence"), copy);
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path folder = dir_.path() / ("copy" + std::to_string(index++));
    const std::filesystem::path file =
        dir_.Write(std::filesystem::relative(folder / "rules.json", dir_.path()), "{");
    const std::filesystem::path copy = folder / "rules.json.unreadable";
    c.plant(copy);
    const auto storage = MakeFileStorage(file);
    EXPECT_TRUE(storage->Read().is_null());
    EXPECT_TRUE(storage->IsUnreadable());
    EXPECT_NO_THROW(storage->Write(Json(Json::object{{"k", 0}})));
    EXPECT_NO_THROW(MakeFileStorageMaker(file)->Make("k")->Write(Json(1)));
    EXPECT_FALSE(std::filesystem::exists(folder / "rules.json.unreadable.tmp"));
    if (c.kept) {
      EXPECT_EQ(qxtest::ReadFile(copy), "{");
      EXPECT_EQ(MakeFileStorageMaker(file)->Make("k")->Read().int_value(), 1);
      continue;
    }
    EXPECT_EQ(qxtest::ReadFile(file), "{");
    EXPECT_EQ(log->Count("it reads as nothing stored and is kept as"), 0);
    EXPECT_EQ(log->Count("and cannot be kept as " + copy.string()), 1) << "named once, by both names";
  }
  // The other user's file of that name (only root can give one away).
  if (::geteuid() == 0) {
    const std::filesystem::path file = dir_.Write("other/rules.json", "{");
    const std::filesystem::path copy = dir_.Write("other/rules.json.unreadable", "their evidence");
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    MakeFileStorage(file)->Write(Json(1));
    EXPECT_EQ(qxtest::ReadFile(copy), "their evidence");
    EXPECT_EQ(qxtest::ReadFile(file), "{");
  }
}

// Found from outside: a folder or a named pipe at a state file's name raised at every read (a pipe could
// block the reader), and the agent dropped its connection each time. Such an entry is named once, left,
// reads as unreadable and takes no write. Control: bytes that do not parse are kept and replaced.
TEST_F(FileStorageTest, AnEntryThatIsNoFileAtTheNameIsNamedOnceLeftAndNeverWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> plant;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"folder",
       [](const std::filesystem::path& file) { std::filesystem::create_directories(file / "inside"); },
       "a folder"},
      {"FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "a named pipe (FIFO)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path folder = dir_.path() / ("odd" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "rules.json";
    c.plant(file);
    const auto document = MakeFileStorage(file);
    const auto key = MakeFileStorageMaker(file)->Make("k");
    const auto transformed =
        MakeFileStorageMakerWithTransform(file, [](const Json& object) { return object; })->Make("k");
    for (const auto& storage : {document, key, transformed}) {
      EXPECT_TRUE(storage->Read().is_null());
      EXPECT_TRUE(storage->IsUnreadable());
      EXPECT_NO_THROW(storage->Write(Json(1)));
      EXPECT_TRUE(storage->IsUnreadable());
    }
    EXPECT_EQ(
        log->Count(
            "Stored file " + file.string() + " is " + c.what +
            ", not a regular file; it is left as it is, reads as unreadable, and nothing is written in its place"),
        1);
    EXPECT_FALSE(std::filesystem::is_regular_file(file));
    EXPECT_FALSE(std::filesystem::exists(folder / "rules.json.unreadable"));
    EXPECT_FALSE(std::filesystem::exists(folder / "rules.json.tmp"));

    // Once the entry is gone, the name is the storage's again.
    std::filesystem::remove_all(file);
    document->Write(Json(2));
    EXPECT_EQ(document->Read().int_value(), 2);
    EXPECT_FALSE(document->IsUnreadable());
  }
}

// A named pipe put at the name after the file was read is not written over either.
TEST_F(FileStorageTest, ANamedPipeAppearingLaterIsNotWrittenOver) {
  const auto storage = MakeFileStorage(File());
  storage->Write(Json(1));
  std::filesystem::remove(File());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  storage->Write(Json(2));
  EXPECT_TRUE(std::filesystem::is_fifo(File()));
}

TEST_F(FileStorageTest, FailedWriteKeepsTheStoredDocument) {
  const auto storage = MakeFileStorage(File());
  storage->Write(Json(Json::object{{"version", 1}}));
  // A folder in the place of the temporary file.
  std::filesystem::create_directory(dir_.path() / "state.json.tmp");
  EXPECT_QX_ERROR(storage->Write(Json(Json::object{{"version", 2}})), qxerrors::kCannotOpenFileForWriting);
  const auto key = MakeFileStorageMaker(File())->Make("version");
  EXPECT_QX_ERROR(key->Write(Json(3)), qxerrors::kCannotOpenFileForWriting);
  EXPECT_EQ(storage->Read()["version"].int_value(), 1);
}

TEST_F(FileStorageTest, KeysOfOneFileAreMembersOfOneObject) {
  const auto maker = MakeFileStorageMaker(File());
  maker->Make("a")->Write(Json("first"));
  maker->Make("b")->Write(Json(Json::object{{"previous_start", "2024/01/01 00:00:00"}}));
  EXPECT_EQ(FileText(), R"({"a": "first", "b": {"previous_start": "2024/01/01 00:00:00"}})");
  EXPECT_EQ(maker->Make("a")->Read(), Json("first"));
  EXPECT_EQ(maker->Make("b")->Read()["previous_start"], Json("2024/01/01 00:00:00"));
  EXPECT_TRUE(maker->Make("c")->Read().is_null());

  // Null is kept as a member, and reads like an absent key.
  maker->Make("a")->Write(Json());
  EXPECT_EQ(FileText(), R"({"a": null, "b": {"previous_start": "2024/01/01 00:00:00"}})");
  EXPECT_TRUE(maker->Make("a")->Read().is_null());
}

// The agent writes only objects into a key file: other JSON there is damage, named and kept beside before a
// write replaces it, as bytes that do not parse are. Control: an object, kept nowhere.
TEST_F(FileStorageTest, KeyWriteKeepsADocumentThatIsNotAnObjectBesideAndReplacesIt) {
  for (const char* text : {"[1, 2, 3]", "null", "\"text\"", "7"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(File().string() + ".unreadable");
    qxtest::LogCapture log;
    dir_.Write("state.json", text);
    const auto key = MakeFileStorageMaker(File())->Make("a");
    EXPECT_TRUE(key->Read().is_null());
    EXPECT_TRUE(key->IsUnreadable());
    key->Write(Json(5));
    EXPECT_EQ(FileText(), R"({"a": 5})");
    EXPECT_EQ(qxtest::ReadFile(File().string() + ".unreadable"), text);
    EXPECT_EQ(log->Count("Stored file " + File().string() +
                         " cannot be parsed (it is JSON, but not an object); it reads as nothing stored"),
              1);
  }
  std::filesystem::remove(File().string() + ".unreadable");
  dir_.Write("state.json", R"({"b": 1})");
  MakeFileStorageMaker(File())->Make("a")->Write(Json(5));
  EXPECT_EQ(FileText(), R"({"a": 5, "b": 1})");
  EXPECT_FALSE(std::filesystem::exists(File().string() + ".unreadable"));
}

// A document storage given the shape its file must have reads JSON of another shape as damage: null,
// IsUnreadable, named with what is wrong, and kept beside before a Write replaces it. Control: a document
// of the shape, and a storage given no shape.
TEST_F(FileStorageTest, DocumentOfAShapeTheStorageRefusesIsDamage) {
  const DocumentShape shape = [](const Json& document) {
    return document["queue"].is_array() ? std::string() : std::string("its member \"queue\" is not an array");
  };
  qxtest::LogCapture log;
  dir_.Write("state.json", R"({"queue": "x"})");
  const auto storage = MakeFileStorage(File(), shape);
  EXPECT_TRUE(storage->Read().is_null());
  EXPECT_TRUE(storage->IsUnreadable());
  EXPECT_EQ(
      log->Count(
          "Stored file " + File().string() +
          R"( cannot be parsed (it is JSON, but its member "queue" is not an array); it reads as nothing stored and is kept as )" +
          File().string() + ".unreadable"),
      1);
  storage->Write(Json(Json::object{{"queue", Json::array{}}}));
  EXPECT_EQ(qxtest::ReadFile(File().string() + ".unreadable"), R"({"queue": "x"})");
  EXPECT_FALSE(storage->IsUnreadable());
  EXPECT_EQ(storage->Read(), Json(Json::object{{"queue", Json::array{}}}));

  std::filesystem::remove(File().string() + ".unreadable");
  dir_.Write("state.json", R"({"queue": "x"})");
  EXPECT_EQ(MakeFileStorage(File())->Read(), Json(Json::object{{"queue", "x"}}));
  EXPECT_FALSE(std::filesystem::exists(File().string() + ".unreadable"));
}

TEST_F(FileStorageTest, KeyStorageCreatesNoFolder) {
  const auto file = dir_.path() / "missing" / "rule_state.json";
  try {
    MakeFileStorageMaker(file)->Make("a")->Write(Json(1));
    ADD_FAILURE() << "no error";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kCannotOpenFileForWriting);
    EXPECT_THAT(error.what(), HasSubstr("(2)"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

TEST_F(FileStorageTest, MakerGivesTheSameStorageWhileItIsHeldAndANewOneAfterwards) {
  const auto maker = MakeFileStorageMaker(File());
  auto first = maker->Make("a");
  EXPECT_EQ(maker->Make("a"), first);
  EXPECT_NE(maker->Make("b"), first);
  first->Write(Json(7));
  const std::weak_ptr<IStorage> watch = first;
  first.reset();
  EXPECT_TRUE(watch.expired()) << "the maker must not keep its storages alive";
  EXPECT_EQ(maker->Make("a")->Read(), Json(7));
}

// Keys come and go by the thousand (one per automation and run): the maker forgets the dead ones, and
// that must never cost a held key its storage nor a dropped key its value.
TEST_F(FileStorageTest, ManyKeysMadeAndDroppedLeaveTheHeldStoragesAndEveryValueAsTheyWere) {
  constexpr int kHeld = 40;
  constexpr int kDropped = 2000;
  const auto maker = MakeFileStorageMaker(File());
  std::map<std::string, IStorage::Ptr> held;
  for (int i = 0; i < kHeld; ++i) {
    const std::string key = "held-" + std::to_string(i);
    held[key] = maker->Make(key);
  }
  held["held-0"]->Write(Json("kept"));
  std::vector<std::weak_ptr<IStorage>> dropped;
  for (int i = 0; i < kDropped; ++i) {
    const std::string key = "run-" + std::to_string(i);
    const auto storage = maker->Make(key);
    EXPECT_EQ(maker->Make(key), storage);
    if (i % 250 == 0) {
      storage->Write(Json(i));
    }
    dropped.push_back(storage);
  }
  for (const auto& [key, storage] : held) {
    EXPECT_EQ(maker->Make(key), storage) << key;
  }
  for (const auto& storage : dropped) {
    EXPECT_TRUE(storage.expired()) << "the maker must not keep its storages alive";
  }
  EXPECT_EQ(maker->Make("held-0")->Read(), Json("kept"));
  EXPECT_EQ(maker->Make("run-1750")->Read(), Json(1750));
  EXPECT_TRUE(maker->Make("run-1751")->Read().is_null());
}

TEST_F(FileStorageTest, FilterJudgesEveryMemberAtEveryWriteAndNeverAtRead) {
  std::vector<std::string> judged;
  // Drops the keys that start with "x".
  const auto maker = MakeFileStorageMakerWithFilter(File(), [&judged](const std::string& key, const Json&) {
    judged.push_back(key);
    return key.rfind("x", 0) != 0;
  });
  dir_.Write("state.json", R"({"x-old": 1, "keep": 2})");
  EXPECT_EQ(maker->Make("x-old")->Read(), Json(1));
  EXPECT_TRUE(judged.empty());
  maker->Make("new")->Write(Json(3));
  EXPECT_EQ(FileText(), R"({"keep": 2, "new": 3})");
  EXPECT_THAT(judged, ::testing::UnorderedElementsAre("x-old", "keep", "new"));
  judged.clear();
  // The written key's old value is replaced, not judged.
  maker->Make("keep")->Write(Json(5));
  EXPECT_THAT(judged, ::testing::UnorderedElementsAre("keep", "new"));
  maker->Make("x-new")->Write(Json(4));
  EXPECT_EQ(FileText(), R"({"keep": 5, "new": 3})");
}

TEST_F(FileStorageTest, FilterThatRaisesLeavesTheFileAsItWas) {
  const std::string before = R"({"a": 1, "b": 2})";
  dir_.Write("state.json", before);
  const auto maker = MakeFileStorageMakerWithFilter(File(), [](const std::string& key, const Json&) {
    if (key == "b") {
      throw std::runtime_error("filter");
    }
    return true;
  });
  EXPECT_THROW(maker->Make("c")->Write(Json(3)), std::runtime_error);
  EXPECT_EQ(FileText(), before);
}

// The transform gets the whole object with the written key already set (an empty object with just the
// key when the file holds none), and the file then holds whatever it returns.
TEST_F(FileStorageTest, TransformStoresWhatItMakesOfTheWholeObject) {
  std::vector<Json> seen;
  // Drops "b" and marks the object; every other member stays as it was.
  const auto maker = MakeFileStorageMakerWithTransform(File(), [&seen](const Json& object) {
    seen.push_back(object);
    Json::object members = object.object_items();
    members.erase("b");
    members["marked"] = Json(true);
    return Json(std::move(members));
  });
  struct Case {
    const char* name;
    const char* file;
    Json seen;
    const char* stored;
  };
  const Json only_key(Json::object{{"k", 3}});
  const Case cases[] = {
      {"missing file", nullptr, only_key, R"({"k": 3, "marked": true})"},
      {"not JSON", "not json", only_key, R"({"k": 3, "marked": true})"},
      {"not an object", "[1, 2]", only_key, R"({"k": 3, "marked": true})"},
      {"object", R"({"a": 1, "b": 2, "k": "old"})", Json(Json::object{{"a", 1}, {"b", 2}, {"k", 3}}),
       R"({"a": 1, "k": 3, "marked": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File());
    if (c.file != nullptr) {
      dir_.Write("state.json", c.file);
    }
    seen.clear();
    maker->Make("k")->Write(Json(3));
    EXPECT_EQ(seen, std::vector<Json>{c.seen});
    EXPECT_EQ(FileText(), c.stored);
  }
  // Reads take the key's member and never run the transform; a held key keeps its storage.
  seen.clear();
  const auto held = maker->Make("k");
  EXPECT_EQ(maker->Make("k"), held);
  EXPECT_EQ(held->Read(), Json(3));
  EXPECT_TRUE(maker->Make("b")->Read().is_null());
  EXPECT_EQ(maker->Make("marked")->Read(), Json(true));
  EXPECT_TRUE(seen.empty());
}

TEST_F(FileStorageTest, TransformMayStoreAnyValueAndOneThatRaisesStoresNothing) {
  const std::string before = R"({"a": 1})";
  dir_.Write("state.json", before);
  const auto raising = MakeFileStorageMakerWithTransform(
      File(), [](const Json&) -> Json { throw std::runtime_error("transform"); });
  EXPECT_THROW(raising->Make("c")->Write(Json(3)), std::runtime_error);
  EXPECT_EQ(FileText(), before);

  // Stores the object's keys as an array: the file then holds no object, which has no keys to read.
  const auto listing = MakeFileStorageMakerWithTransform(File(), [](const Json& object) {
    Json::array keys;
    for (const auto& [key, value] : object.object_items()) {
      keys.emplace_back(key);
    }
    return Json(std::move(keys));
  });
  const auto key = listing->Make("c");
  key->Write(Json(3));
  EXPECT_EQ(FileText(), R"(["a", "c"])");
  EXPECT_TRUE(key->Read().is_null());
  key->Write(Json(4));
  EXPECT_EQ(FileText(), R"(["c"])");
}

// What a key's Write and Read must give, worked out on the whole object: the file's object (none when the
// file is missing or holds no object), the key set to the value, the members the filter drops left out.
Json WholeObjectAfterWrite(const std::string* file_text, const std::string& key, const Json& value,
                           const StorageFilter& keep) {
  Json::object members = file_text != nullptr ? Json::parse(*file_text).object_items() : Json::object{};
  members[key] = value;
  Json::object kept;
  for (const auto& [name, member] : members) {
    if (keep(name, member)) {
      kept.emplace(name, member);
    }
  }
  return Json(std::move(kept));
}

TEST_F(FileStorageTest, KeyStoragesReadAndWriteAsTheWholeObjectWouldMemberByMember) {
  const std::string long_text(70 * 1024, 'L');
  const std::vector<std::string> files = {
      "",
      "not json",
      "[1, 2]",
      "\"text\"",
      "{}",
      R"({"b": 1, "a": {"k": [1, {"z": null}]}, "c": "x"})",
      R"({"a": 1, "k": "first", "a": 2, "k": "second"})",
      R"({"esc\"aped": "\u00e9", "k": true, "\u0041": 1.5})",
      R"({  "k" : 1 ,"z":[ ] })",
      R"({"k": 1, "broken": )",
      "{\"long\": \"" + long_text + "\", \"k\": 7}",
  };
  const StorageFilter keep_all = [](const std::string&, const Json&) { return true; };
  const StorageFilter drop_b_and_nulls = [](const std::string& key, const Json& value) {
    return key != "b" && !value.is_null();
  };
  for (const std::string& file : files) {
    for (const StorageFilter* keep : {&keep_all, &drop_b_and_nulls}) {
      for (const Json& value : {Json(42), Json(), Json(Json::object{{"n", Json::array{1, "two"}}})}) {
        SCOPED_TRACE(file.substr(0, 80) + " <- " + value.dump());
        dir_.Write("state.json", file);
        const Json parsed = Json::parse(file);
        EXPECT_EQ(MakeFileStorageMaker(File())->Make("k")->Read(), parsed["k"]);
        EXPECT_EQ(MakeFileStorageMaker(File())->Make("a")->Read(), parsed["a"]);

        const Json expected = WholeObjectAfterWrite(&file, "k", value, *keep);
        MakeFileStorageMakerWithFilter(File(), *keep)->Make("k")->Write(value);
        EXPECT_EQ(FileText(), expected.dump());
        EXPECT_EQ(MakeFileStorageMaker(File())->Make("k")->Read(), expected["k"]);
      }
    }
  }
  std::filesystem::remove(File());
  MakeFileStorageMakerWithFilter(File(), drop_b_and_nulls)->Make("b")->Write(Json(1));
  EXPECT_EQ(FileText(), WholeObjectAfterWrite(nullptr, "b", Json(1), drop_b_and_nulls).dump());
  EXPECT_EQ(FileText(), "{}");
}

TEST_F(FileStorageTest, KeysWrittenFromManyThreadsAtOnceAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  const std::pair<const char*, std::shared_ptr<IStorageMaker>> makers[] = {
      {"member by member", MakeFileStorageMaker(File())},
      {"whole-object transform",
       MakeFileStorageMakerWithTransform(File(), [](const Json& object) { return object; })},
  };
  for (const auto& entry : makers) {
    SCOPED_TRACE(entry.first);
    const std::shared_ptr<IStorageMaker>& maker = entry.second;
    std::filesystem::remove(File());
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto key = maker->Make("key" + std::to_string(t));
        start.arrive_and_wait();
        for (int i = 1; i <= kWrites; ++i) {
          key->Write(Json(i));
          EXPECT_EQ(key->Read(), Json(i));
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    const Json document = MakeFileStorage(File())->Read();
    ASSERT_EQ(document.object_items().size(), static_cast<std::size_t>(kThreads)) << document.dump();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(document["key" + std::to_string(t)], Json(kWrites));
    }
    EXPECT_FALSE(std::filesystem::exists(File().string() + ".tmp"));
  }
}

TEST_F(FileStorageTest, ThreadsMakingOneKeyAtOnceShareOneStorage) {
  constexpr int kThreads = 8;
  const auto maker = MakeFileStorageMaker(File());
  std::latch start(kThreads);
  std::vector<IStorage::Ptr> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      made[t] = maker->Make("shared");
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& storage : made) {
    EXPECT_EQ(storage, made.front());
  }
}

TEST_F(FileStorageTest, ReaderOfAnotherStorageAlwaysSeesAWholeDocument) {
  constexpr int kWrites = 150;
  const std::string pad(64 * 1024, 'p');
  const auto writer_storage = MakeFileStorage(File());
  const auto reader_storage = MakeFileStorage(File());
  writer_storage->Write(Json(Json::object{{"n", 0}, {"pad", pad}}));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int n = 1; n <= kWrites; ++n) {
      writer_storage->Write(Json(Json::object{{"n", n}, {"pad", pad}}));
    }
    written = true;
  });
  int last = 0;
  int reads = 0;
  for (bool done = false; !done;) {
    done = written.load();
    const Json document = reader_storage->Read();
    ++reads;
    ASSERT_TRUE(document.is_object()) << "a torn or empty document after " << reads << " reads";
    ASSERT_EQ(document["pad"].string_value(), pad);
    ASSERT_GE(document["n"].int_value(), last);
    last = document["n"].int_value();
  }
  writer.join();
  EXPECT_EQ(last, kWrites);
}

// Random writes, reads, released handles and restarts against a std::map, with a fixed seed.
TEST_F(FileStorageTest, KeyStoragesBehaveLikeAMapAcrossRestarts) {
  std::mt19937 engine(5);
  const std::vector<std::string> keys = {"a", "b", "c", "rule-1", "schedule 2"};
  std::map<std::string, Json> model;
  auto maker = MakeFileStorageMaker(File());
  std::map<std::string, IStorage::Ptr> held;
  const auto random_value = [&engine]() -> Json {
    switch (engine() % 4) {
      case 0:
        return Json();
      case 1:
        return Json(static_cast<int>(engine() % 1000));
      case 2:
        return Json("text " + std::to_string(engine() % 100));
      default:
        return Json(
            Json::object{{"previous_start", "2024/01/01 00:00:00"}, {"n", static_cast<int>(engine() % 9)}});
    }
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const std::string& key = keys[engine() % keys.size()];
    switch (engine() % 10) {
      case 0:  // restart: every object goes, only the file stays
        held.clear();
        maker = MakeFileStorageMaker(File());
        break;
      case 1:
        held.erase(key);
        break;
      case 2:
      case 3:
      case 4:
      case 5: {
        const Json value = random_value();
        auto& storage = held[key];
        if (!storage) {
          storage = maker->Make(key);
        }
        storage->Write(value);
        model[key] = value;
        break;
      }
      default: {
        const auto found = model.find(key);
        const Json expected = found == model.end() ? Json() : found->second;
        EXPECT_EQ(maker->Make(key)->Read(), expected);
      }
    }
  }
  EXPECT_EQ(MakeFileStorage(File())->Read(), Json(Json::object(model.begin(), model.end())));
}

}  // namespace
}  // namespace qxagent
