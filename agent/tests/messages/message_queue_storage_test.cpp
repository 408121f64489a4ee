#include "messages/message_queue_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/files/app_folders.h"
#include "foundation/json/json.h"
#include "foundation/settings/config_mgr.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::shared_ptr<AppFolders> FoldersWithMessagesAt(const std::filesystem::path& folder) {
  return std::make_shared<AppFolders>(
      MakeConfigMgr("", Json(Json::object{{"messages_path", folder.string()}}).dump()));
}

Json EntryRecord(const Json& id, long long enqueued = 1000) {
  return Json(Json::object{{"message", Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"}}},
                           {"status", Json::object{{"status", "new"},
                                                   {"enqueue_timestamp", std::to_string(enqueued)},
                                                   {"message_id", id}}}});
}

std::string EntryText(const std::string& id, long long enqueued = 1000) {
  return EntryRecord(id, enqueued).dump();
}

std::vector<std::string> IdsOf(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const Json& record : records) {
    ids.push_back(record["status"]["message_id"].string_value());
  }
  return ids;
}

// LoadAll on a thread, so that a load blocked on a FIFO fails the test instead of hanging it.
std::vector<Json> LoadWithin(IMessageQueueStorage& storage, const std::vector<std::filesystem::path>& fifos) {
  auto load = std::async(std::launch::async, [&storage] { return storage.LoadAll(); });
  if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "LoadAll blocked";
    // A writer that comes and goes lets a blocked open or read return.
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd != -1) {
        ::close(fd);
      }
    }
  }
  return load.get();
}

class MessageQueueStorageTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path Folder() const { return dir_.path() / "states" / "messages"; }
  std::shared_ptr<IMessageQueueStorage> Storage() const {
    return MakeMessageQueueStorage(FoldersWithMessagesAt(Folder()));
  }

  qxtest::LogCapture log_;
};

// What a case puts in the messages folder.
struct Item {
  enum Kind { kFile, kFolder, kFifo, kSymlink };
  Kind kind;
  std::string name;
  // The file's text, or the symlink's target.
  std::string text;
};

struct LoadCase {
  const char* name;
  std::vector<Item> items;
  std::vector<std::string> loaded_ids;
  std::vector<std::string> files_left;
};

TEST_F(MessageQueueStorageTest, LoadsEntriesSkipsWhatIsNoFileAndLeavesForeignNamesThatHoldNoEntry) {
  const Json no_message(Json::object{{"status", Json::object{{"status", "new"}, {"message_id", "m"}}}});
  const Json null_message(
      Json::object{{"message", nullptr}, {"status", Json::object{{"status", "new"}, {"message_id", "m"}}}});
  const Json no_status(Json::object{{"message", Json::object{}}, {"message_id", "m"}});
  const std::vector<LoadCase> cases = {
      {"valid entry", {{Item::kFile, "msg_a.json", EntryText("a")}}, {"a"}, {"msg_a.json"}},
      {"empty file", {{Item::kFile, "msg_e.json", ""}}, {}, {"msg_e.json"}},
      {"not JSON", {{Item::kFile, "msg_n.json", R"({"status": {"message_id": "n")"}}, {}, {"msg_n.json"}},
      {"JSON that is no object", {{Item::kFile, "msg_n.json", "[1, 2]"}}, {}, {"msg_n.json"}},
      {"no status", {{Item::kFile, "msg_s.json", no_status.dump()}}, {}, {"msg_s.json"}},
      {"no id", {{Item::kFile, "msg_i.json", EntryRecord(Json()).dump()}}, {}, {"msg_i.json"}},
      {"empty id", {{Item::kFile, "msg_i.json", EntryText("")}}, {}, {"msg_i.json"}},
      {"id that is no text", {{Item::kFile, "msg_i.json", EntryRecord(Json(5)).dump()}}, {}, {"msg_i.json"}},
      {"no message", {{Item::kFile, "msg_m.json", no_message.dump()}}, {}, {"msg_m.json"}},
      {"null message is a message",
       {{Item::kFile, "msg_m.json", null_message.dump()}},
       {"m"},
       {"msg_m.json"}},
      {"interrupted write", {{Item::kFile, "msg_a.json.tmp", "{"}}, {}, {}},
      {"a file set aside before is passed over",
       {{Item::kFile, "msg_u.json.unreadable", EntryText("u")}},
       {},
       {"msg_u.json.unreadable"}},
      {"other names",
       {{Item::kFile, "other.json", "{"},
        {Item::kFile, "msg_a.JSON", "{"},
        {Item::kFile, "msg_a", "{"},
        {Item::kFile, "xmsg_a.json", "{"}},
       {},
       {"msg_a", "msg_a.JSON", "other.json", "xmsg_a.json"}},
      {"msg_.json with an id", {{Item::kFile, "msg_.json", EntryText("z")}}, {}, {"msg_.json"}},
      {"msg_.json without id", {{Item::kFile, "msg_.json", EntryText("")}}, {}, {"msg_.json"}},
      {"folder named like an entry", {{Item::kFolder, "msg_d.json", ""}}, {}, {"msg_d.json"}},
      {"name and id apart", {{Item::kFile, "msg_name.json", EntryText("other")}}, {}, {"msg_name.json"}},
      {"FIFO beside an entry",
       {{Item::kFifo, "msg_f.json", ""}, {Item::kFile, "msg_g.json", EntryText("g")}},
       {"g"},
       {"msg_f.json", "msg_g.json"}},
      {"dangling symlink", {{Item::kSymlink, "msg_l.json", "nowhere.json"}}, {}, {"msg_l.json"}},
      {"symlink to an entry is not followed",
       {{Item::kFile, "target.txt", EntryText("t")}, {Item::kSymlink, "msg_t.json", "target.txt"}},
       {},
       {"msg_t.json", "target.txt"}},
      {"oldest first, then by name",
       {{Item::kFile, "msg_c.json", EntryText("c", 100)},
        {Item::kFile, "msg_a.json", EntryText("a", 200)},
        {Item::kFile, "msg_b.json", EntryText("b", 100)},
        {Item::kFile, "msg_z.json", EntryText("z", -5)},
        {Item::kFile, "msg_y.json",
         Json(Json::object{{"message", 1}, {"status", Json::object{{"message_id", "y"}}}}).dump()}},
       {"z", "y", "b", "c", "a"},
       {"msg_a.json", "msg_b.json", "msg_c.json", "msg_y.json", "msg_z.json"}},
  };
  int index = 0;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / std::to_string(index++) / "messages";
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> fifos;
    for (const Item& item : c.items) {
      const std::filesystem::path path = folder / item.name;
      switch (item.kind) {
        case Item::kFile:
          dir_.Write(std::filesystem::relative(path, dir_.path()), item.text);
          break;
        case Item::kFolder:
          std::filesystem::create_directories(path / "inside");
          break;
        case Item::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          fifos.push_back(path);
          break;
        case Item::kSymlink:
          std::filesystem::create_symlink(item.text, path);
          break;
      }
    }
    const auto storage = MakeMessageQueueStorage(FoldersWithMessagesAt(folder));
    EXPECT_EQ(IdsOf(LoadWithin(*storage, fifos)), c.loaded_ids);
    EXPECT_EQ(qxtest::FileNamesIn(folder), c.files_left);
  }
  EXPECT_TRUE(log_->Contains("is not a regular file; skipped"));
  EXPECT_TRUE(log_->Contains("is no queue entry and its name is none the agent gives; it is left"));
  EXPECT_TRUE(log_->Contains("msg_name.json holds the id other, not the one its name gives; it is left"));
}

void WriteAt(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Found from outside: a damaged file set aside replaced whatever held "<name>.unreadable" (an earlier
// copy of someone else's, a link, a folder), and a file of a name the agent never gives was renamed. Only
// the agent's own older copy (a regular file of its user with one name) is replaced; anything else there
// is named and left, and so is the damaged file. Control: the agent's own copy gives way to the newest.
TEST_F(MessageQueueStorageTest, ADamagedFileIsSetAsideOnlyOverTheAgentsOwnEarlierCopy) {
  const std::string own = "msg_once_unsent_0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.json";
  const std::string aside = own + ".unreadable";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& aside_path)> plant;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::filesystem::path&) {}, true},
      {"the agent's own older copy", [](const std::filesystem::path& path) { WriteAt(path, "older copy"); },
       true},
      {"a link",
       [this](const std::filesystem::path& path) {
         std::filesystem::create_symlink(dir_.Write("victim", "victim's"), path);
       },
       false},
      {"a folder",
       [](const std::filesystem::path& path) { std::filesystem::create_directories(path / "sub"); }, false},
      {"a file with a second name",
       [this](const std::filesystem::path& path) {
         std::filesystem::create_hard_link(dir_.Write("precious", "precious"), path);
       },
       false},
      {"another user's file",
       [](const std::filesystem::path& path) {
         WriteAt(path, "precious");
         ASSERT_EQ(::lchown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) {
      continue;
    }
    const std::filesystem::path folder = dir_.path() / ("aside" + std::to_string(index++)) / "messages";
    std::filesystem::create_directories(folder);
    WriteAt(folder / own, "damaged");
    c.plant(folder / aside);
    const bool was_link = std::filesystem::is_symlink(folder / aside);
    log_->Clear();
    for (int load = 0; load < 2; ++load) {
      EXPECT_TRUE(MakeMessageQueueStorage(FoldersWithMessagesAt(folder))->LoadAll().empty());
    }
    if (c.replaced) {
      EXPECT_EQ(qxtest::ReadFile(folder / aside), "damaged");
      EXPECT_FALSE(std::filesystem::exists(folder / own));
      EXPECT_EQ(log_->Count("is no queue entry; kept as"), 1);
    } else {
      EXPECT_EQ(qxtest::ReadFile(folder / own), "damaged");
      EXPECT_EQ(std::filesystem::is_symlink(folder / aside), was_link);
      EXPECT_EQ(log_->Count("Stored message " + (folder / own).string() +
                            " is no queue entry and cannot be set aside as " + (folder / aside).string()),
                1)
          << "named once over two loads";
    }
  }
  // A name the agent never gives: named once, left, and its ".unreadable" neighbour untouched.
  const std::filesystem::path folder = dir_.path() / "foreign" / "messages";
  std::filesystem::create_directories(folder);
  WriteAt(folder / "msg_foo.json", "garbage");
  WriteAt(folder / "msg_foo.json.unreadable", "precious");
  log_->Clear();
  for (int load = 0; load < 2; ++load) {
    MakeMessageQueueStorage(FoldersWithMessagesAt(folder))->LoadAll();
  }
  EXPECT_EQ(qxtest::ReadFile(folder / "msg_foo.json"), "garbage");
  EXPECT_EQ(qxtest::ReadFile(folder / "msg_foo.json.unreadable"), "precious");
  EXPECT_EQ(log_->Count("its name is none the agent gives; it is left"), 1);
}

TEST_F(MessageQueueStorageTest, LoadsRecordsWhole) {
  dir_.Write("states/messages/msg_p.json", EntryText("p", 7));
  const std::vector<Json> records = Storage()->LoadAll();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], EntryRecord("p", 7));
}

TEST_F(MessageQueueStorageTest, MissingFolderLoadsNothingAndIsNotCreated) {
  EXPECT_THAT(Storage()->LoadAll(), IsEmpty());
  Storage()->Remove("a");
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(MessageQueueStorageTest, ErrorOnTheFolderItselfEndsTheLoad) {
  dir_.Write("states/messages", "not a folder");
  EXPECT_THROW(Storage()->LoadAll(), std::filesystem::filesystem_error);
}

TEST_F(MessageQueueStorageTest, SaveWritesOneLineWithKeysInByteOrderMakingMissingFolders) {
  const auto storage = Storage();
  const Json record(Json::object{
      {"status", Json::object{{"status", "new"}, {"message_id", "p-1"}, {"enqueue_timestamp", "12"}}},
      {"message", Json::object{{"progress_id", "p-1"}, {"message_type", "BATCH_INSTANCE_PROGRESS"}}}});
  storage->Save("p-1", record);
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_p-1.json"),
            R"({"message": {"message_type": "BATCH_INSTANCE_PROGRESS", "progress_id": "p-1"}, )"
            R"("status": {"enqueue_timestamp": "12", "message_id": "p-1", "status": "new"}})");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_p-1.json"));

  // A second Save of the id replaces the first.
  storage->Save("p-1", EntryRecord("p-1", 99));
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_p-1.json"), EntryText("p-1", 99));
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_p-1.json"));
  EXPECT_EQ(storage->LoadAll(), std::vector<Json>{EntryRecord("p-1", 99)});
}

// The batch of one send pass: each record ends up as its own Save would leave it, a later record of
// an id wins, and a record that cannot be stored is reported without holding back the others.
TEST_F(MessageQueueStorageTest, SaveAllStoresEachRecordAndReportsOnlyThoseItCannotStore) {
  const auto storage = Storage();
  storage->Save("a", EntryRecord("a", 1));
  storage->Save("keep", EntryRecord("keep", 2));
  const std::vector<std::pair<std::string, Json>> batch = {{"a", EntryRecord("a", 10)},
                                                           {"x/../../victim", EntryRecord("x", 11)},
                                                           {"b", EntryRecord("b", 12)},
                                                           {"a", EntryRecord("a", 13)}};
  const auto failures = storage->SaveAll(batch);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, "x/../../victim");
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_a.json"), EntryText("a", 13));
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_b.json"), EntryText("b", 12));
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_keep.json"), EntryText("keep", 2));
  // No temporary file is left, and nothing outside the folder was written.
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_a.json", "msg_b.json", "msg_keep.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "states" / "victim.json"));
  EXPECT_THAT(IdsOf(storage->LoadAll()), ElementsAre("keep", "b", "a"));

  EXPECT_THAT(storage->SaveAll({}), IsEmpty());
}

// Without its folder (gone while the queue ran) a batch is refused as a Save is, record by record.
TEST_F(MessageQueueStorageTest, SaveAllReportsEveryRecordWhenTheFolderCannotBeMade) {
  dir_.Write("states", "a file where the folder should be");
  const auto failures = Storage()->SaveAll({{"a", EntryRecord("a")}, {"b", EntryRecord("b")}});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, "a");
  EXPECT_EQ(failures[1].first, "b");
}

TEST_F(MessageQueueStorageTest, SaveRaisesWhenTheFolderCannotBeMade) {
  dir_.Write("states", "a file where the folder should be");
  try {
    Storage()->Save("a", EntryRecord("a"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot create directories"));
  }
}

TEST_F(MessageQueueStorageTest, IdThatNamesNoFileOfTheFolderIsRefusedAndTouchesNothing) {
  const auto storage = Storage();
  // Files that such ids would reach: through '/', and where a NUL byte would cut the name.
  dir_.Write("states/victim.json", "keep");
  dir_.Write("states/messages/msg_x/keep", "");
  dir_.Write("states/messages/msg_a", "keep");
  const std::vector<std::string> ids = {"x/../../victim", std::string("a\0b", 3), "/"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_QX_ERROR(storage->Save(id, EntryRecord(id)), qxerrors::kCannotOpenFileForWriting);
    log_->Clear();
    storage->Remove(id);
    EXPECT_TRUE(log_->Contains("names no stored message; nothing removed"));
  }
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "states" / "victim.json"), "keep");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_a", "msg_x"));
  EXPECT_EQ(qxtest::ReadFile(Folder() / "msg_a"), "keep");
  EXPECT_THAT(qxtest::FileNamesIn(Folder() / "msg_x"), ElementsAre("keep"));
}

// A file name holds at most 255 bytes, and the atomic writer's ".tmp" twin four more than the file's:
// an id past 242 bytes names no file, so that Remove of a server's over-long "progress_id" never raises.
TEST_F(MessageQueueStorageTest, IdTooLongForAFileNameIsRefusedAndRemoveOfItIsOnlyLogged) {
  const auto storage = Storage();
  const std::string longest(242, 'a');
  storage->Save(longest, EntryRecord(longest));
  ASSERT_EQ(storage->LoadAll().size(), 1u);
  storage->Remove(longest);
  EXPECT_TRUE(storage->LoadAll().empty());
  for (const std::size_t size : {243u, 247u, 100000u}) {
    SCOPED_TRACE(size);
    const std::string id(size, 'b');
    EXPECT_QX_ERROR(storage->Save(id, EntryRecord(id)), qxerrors::kCannotOpenFileForWriting);
    log_->Clear();
    EXPECT_NO_THROW(storage->Remove(id));
    EXPECT_TRUE(log_->Contains("names no stored message; nothing removed"));
    // A long id is shown cut, with its size.
    for (const std::string& text : log_->Texts()) {
      EXPECT_LT(text.size(), 500u);
    }
  }
  EXPECT_TRUE(log_->Contains("... (100000 bytes)"));
}

TEST_F(MessageQueueStorageTest, RemoveDeletesOnlyTheEntryOfTheIdAndLeavesAnythingElse) {
  const auto storage = Storage();
  storage->Save("a", EntryRecord("a"));
  storage->Save("b", EntryRecord("b"));
  storage->Remove("a");
  storage->Remove("never-stored");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_b.json"));

  // Only a file the load takes as the id's entry goes: this one holds "other", the next is a folder.
  dir_.Write("states/messages/msg_name.json", EntryText("other"));
  storage->Remove("other");
  storage->Remove("name");
  dir_.Write("states/messages/msg_full.json/inside", "");
  storage->Remove("full");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_b.json", "msg_full.json", "msg_name.json"));
  EXPECT_EQ(log_->Count("Not removing "), 2);

  // A file of a name the agent never gives that holds no entry is named once by the load, and its
  // acknowledgements leave it without a line more.
  dir_.Write("states/messages/msg_plain.json", "{}");
  EXPECT_EQ(IdsOf(Storage()->LoadAll()), std::vector<std::string>{"b"});
  storage->Remove("plain");
  storage->Remove("plain");
  EXPECT_TRUE(std::filesystem::exists(Folder() / "msg_plain.json"));
  EXPECT_EQ(log_->Count((Folder() / "msg_plain.json").string()), 1);
}

TEST_F(MessageQueueStorageTest, FileThatCannotBeReadOrDeletedIsLeftInPlaceAndTheLoadGoesOn) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop root";
  }
  dir_.Write("states/messages/msg_a.json", EntryText("a"));
  dir_.Write("states/messages/msg_u.json", EntryText("u"));
  std::filesystem::permissions(Folder() / "msg_u.json", std::filesystem::perms::none);
  EXPECT_EQ(IdsOf(Storage()->LoadAll()), std::vector<std::string>{"a"});
  EXPECT_TRUE(log_->Contains("left in place"));

  dir_.Write("states/messages/msg_broken.json", "{");
  std::filesystem::permissions(Folder(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(IdsOf(Storage()->LoadAll()), std::vector<std::string>{"a"});
  std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("msg_a.json", "msg_broken.json", "msg_u.json"));
  EXPECT_TRUE(log_->Contains("cannot be deleted"));
}

// A queue file is sent to the server as the agent's own report: one of another user's (planted in a
// messages folder open to others) or a second name of a file is neither loaded nor removed; the agent's
// own file beside them is loaded (control).
TEST_F(MessageQueueStorageTest, AFileOfAnotherUserOrWithASecondNameIsNeverLoaded) {
  dir_.Write("states/messages/msg_a.json", EntryText("a"));
  const std::filesystem::path kept = dir_.Write("kept.json", EntryText("h"));
  std::filesystem::create_hard_link(kept, Folder() / "msg_h.json");
  std::vector<std::string> left = {"msg_a.json", "msg_h.json"};
  if (::geteuid() == 0) {
    dir_.Write("states/messages/msg_f.json", EntryText("f"));
    ASSERT_EQ(::chown((Folder() / "msg_f.json").c_str(), 65534, 65534), 0);
    left.push_back("msg_f.json");
  }
  EXPECT_EQ(IdsOf(Storage()->LoadAll()), std::vector<std::string>{"a"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(qxtest::FileNamesIn(Folder()), left);
  EXPECT_TRUE(log_->Contains("msg_h.json: it has another name (a hard link); left in place"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(
        log_->Contains("msg_f.json: it belongs to user 65534, not to the agent's user; left in place"));
  }
}

// Found from outside: queue files that every user may write (0666, 0602) or that a group other than
// root's or the agent's may write (nogroup, 0660) were sent under the agent's id and deleted; a file that
// is no entry, another user's or a link was deleted by an acknowledgement of its name, or each
// acknowledgement added lines with an invented error. Such a file is neither loaded nor removed, and is
// named once across the load and every acknowledgement. Control: the agent's own files (0640, and 0660
// of root's group) are loaded and removed.
TEST_F(MessageQueueStorageTest, AFileOthersMayWriteOrNoEntryOfItsNameIsNeitherLoadedNorRemoved) {
  const std::string id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool link;
    bool own;
  };
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  std::vector<Case> cases = {
      {"own 0640", EntryText(id), 0640, me, my_group, false, true},
      {"every user may write (0666)", EntryText(id), 0666, me, my_group, false, false},
      {"every user may write (0602)", EntryText(id), 0602, me, my_group, false, false},
      {"another id", EntryText("plain"), 0640, me, my_group, false, false},
      {"a link to the agent's own entry", EntryText(id), 0640, me, my_group, true, false},
  };
  if (me == 0) {
    cases.push_back({"root's group may write (0660)", EntryText(id), 0660, 0, 0, false, true});
    cases.push_back({"nogroup may write (0660)", EntryText(id), 0660, 0, 65534, false, false});
    cases.push_back({"nogroup may write (0620)", EntryText(id), 0620, 0, 65534, false, false});
    cases.push_back({"another user's", EntryText(id), 0640, 65534, 65534, false, false});
  }
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    const std::filesystem::path folder = dir_.path() / std::to_string(index++) / "messages";
    const std::filesystem::path file = folder / ("msg_" + id + ".json");
    std::filesystem::create_directories(folder);
    const std::filesystem::path written = c.link ? folder.parent_path() / "entry.json" : file;
    WriteAt(written, c.text);
    ASSERT_EQ(::chown(written.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(written.c_str(), c.mode), 0);
    if (c.link) {
      std::filesystem::create_symlink(written, file);
    }
    const auto storage = MakeMessageQueueStorage(FoldersWithMessagesAt(folder));
    EXPECT_EQ(IdsOf(storage->LoadAll()), c.own ? std::vector<std::string>{id} : std::vector<std::string>{});
    EXPECT_NO_THROW(storage->Remove(id));
    EXPECT_NO_THROW(storage->Remove(id));
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file)), !c.own);
    EXPECT_TRUE(std::filesystem::exists(written) || c.own);
    EXPECT_EQ(log->Count(file.string()), c.own ? 0 : 1) << ::testing::PrintToString(log->Texts());
    EXPECT_FALSE(log->Contains("not permitted"));
  }
}

TEST_F(MessageQueueStorageTest, StubKeepsNothing) {
  const auto stub = MakeMessageQueueStorageStub();
  stub->Save("a", EntryRecord("a"));
  EXPECT_THAT(stub->LoadAll(), IsEmpty());
  stub->Remove("a");
  stub->Remove("x/y");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A kill during an atomic write leaves its ".tmp" file behind; the next start removes the store's own
// leftovers, and only files: a look-alike folder or symlink, or another name, is not the queue's.
TEST_F(MessageQueueStorageTest, StartRemovesOnlyItsOwnLeftoverTemporaryFiles) {
  const std::filesystem::path folder = Folder();
  std::filesystem::create_directories(folder / "msg_d.json.tmp" / "inside");
  dir_.Write("outside.txt", "keep");
  for (const char* name : {"msg_a.json.tmp", "msg_.json.tmp", "msg_b.json", "other.json.tmp", "msg_c.tmp",
                           "msg_e.JSON.tmp", "msg_f.json.tmp.tmp"}) {
    dir_.Write(std::filesystem::relative(folder / name, dir_.path()),
               name == std::string("msg_b.json") ? EntryText("b") : "{");
  }
  std::filesystem::create_symlink(dir_.path() / "outside.txt", folder / "msg_l.json.tmp");

  const auto storage = Storage();
  EXPECT_EQ(qxtest::FileNamesIn(folder),
            (std::vector<std::string>{"msg_b.json", "msg_c.tmp", "msg_d.json.tmp", "msg_e.JSON.tmp",
                                      "msg_f.json.tmp.tmp", "msg_l.json.tmp", "other.json.tmp"}));
  EXPECT_EQ(qxtest::ReadFile(dir_.path() / "outside.txt"), "keep");
  EXPECT_EQ(IdsOf(storage->LoadAll()), std::vector<std::string>{"b"});
  EXPECT_TRUE(log_->Contains("left by an interrupted write"));

  // A store over a folder that does not exist yet creates nothing.
  const auto elsewhere = MakeMessageQueueStorage(FoldersWithMessagesAt(dir_.path() / "none" / "messages"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "none"));
}

}  // namespace
}  // namespace qxagent
