/*
 * Marks a finished zip archive by writing a comment at its end, and recognises such an archive
 * again. MarkZipArchive appends the mark and then sets the comment length in the end record;
 * ZipCarriesMarkAndOnlyEntries finds the end record by counting back from the file's end by the
 * mark's length, then walks the central directory and puts every name to the caller's test. Both
 * work at explicit offsets, so the descriptor's file position is neither used nor moved.
 */
#include "messages/handlers/marked_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundation/files/owned_entry_check.h"

namespace qxagent {
namespace {

// The central directory is read whole; a dump of many thousand log files stays far below this.
constexpr std::uint64_t kMaxZipDirectorySize = 4 * 1024 * 1024;
// The end record of a zip without zip64 records; the archive's comment follows it.
constexpr std::uint64_t kZipEndRecordSize = 22;
constexpr std::uint64_t kZipDirectoryEntrySize = 46;

// Starts from the last byte, the most significant: 16 00 in hex gives 0x0016, or 22. The result
// holds four bytes, so count must not exceed 4.
std::uint32_t ReadLittleEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped; a signal
// only repeats the call, and reaching the end of the file early is a failure.
bool ReadExactlyAt(int fd, unsigned char* buffer, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t read = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      return false;
    }
    done += static_cast<std::uint64_t>(read);
  }
  return true;
}

bool WriteExactlyAt(int fd, const unsigned char* bytes, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t put = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::uint64_t>(put);
  }
  return true;
}

// Closes the descriptor it holds when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // A copy would close the same descriptor twice, the second time perhaps one that has since been
  // reused.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ZipCarriesMarkAndOnlyEntries(int fd, std::uint64_t size, std::string_view mark,
                                  const std::function<bool(const std::string&)>& is_allowed_entry) {
  const std::uint64_t tail_size = kZipEndRecordSize + mark.size();
  // Keeps size - tail_size below from wrapping round for a file shorter than the record and mark.
  if (size < tail_size) {
    return false;
  }
  std::vector<unsigned char> tail(tail_size);
  if (!ReadExactlyAt(fd, tail.data(), tail_size, size - tail_size)) {
    return false;
  }
  const unsigned char* record = tail.data();
  const std::uint64_t record_offset = size - tail_size;
  if (std::memcmp(record, "PK\x05\x06", 4) != 0 || ReadLittleEndian(record + 20, 2) != mark.size() ||
      std::memcmp(record + kZipEndRecordSize, mark.data(), mark.size()) != 0) {
    return false;
  }
  const std::uint32_t entries = ReadLittleEndian(record + 10, 2);
  const std::uint64_t directory_size = ReadLittleEndian(record + 12, 4);
  const std::uint64_t directory_offset = ReadLittleEndian(record + 16, 4);
  // Accepts only a one-part archive: both disk numbers are zero and the two entry counts agree. A
  // count of 0xFFFF is the zip64 placeholder. Offset and size are 32-bit fields added in 64 bits,
  // so the sum cannot wrap, and the directory must end no later than the end record starts.
  if (ReadLittleEndian(record + 4, 2) != 0 || ReadLittleEndian(record + 6, 2) != 0 ||
      ReadLittleEndian(record + 8, 2) != entries || entries == 0xFFFF ||
      directory_size > kMaxZipDirectorySize || directory_offset + directory_size > record_offset) {
    return false;
  }
  std::vector<unsigned char> directory(directory_size);
  if (!ReadExactlyAt(fd, directory.data(), directory_size, directory_offset)) {
    return false;
  }
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // at never passes directory_size, so the subtraction cannot wrap; the fixed part must fit
    // before its length fields are read.
    if (directory_size - at < kZipDirectoryEntrySize ||
        std::memcmp(directory.data() + at, "PK\x01\x02", 4) != 0) {
      return false;
    }
    const unsigned char* entry = directory.data() + at;
    const std::uint64_t name_size = ReadLittleEndian(entry + 28, 2);
    const std::uint64_t entry_size = kZipDirectoryEntrySize + name_size + ReadLittleEndian(entry + 30, 2) +
                                     ReadLittleEndian(entry + 32, 2);
    // The size test comes first, so the name is read only once it is known to lie inside the
    // buffer. An entry with a 10-byte name and no extra field or comment takes 46 + 10 = 56 bytes.
    if (directory_size - at < entry_size ||
        !is_allowed_entry(
            std::string(reinterpret_cast<const char*>(entry) + kZipDirectoryEntrySize, name_size))) {
      return false;
    }
    at += entry_size;
  }
  // Bytes left over after the counted entries fail the archive, so nothing in the directory
  // escapes the name test. An archive without entries passes with both values 0.
  return at == directory_size;
}

std::string MarkZipArchive(const std::filesystem::path& built, std::string_view mark) {
  // O_NONBLOCK keeps the open from waiting on something that is not a regular file; the type is
  // checked next, on the open descriptor, so the file checked is the file written.
  const Descriptor fd(::open(built.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  if (CheckOwnedEntry(info, {EntryType::kRegularFile, EntryOwners::kAgent}) != EntryRefusal::kNone) {
    return "it is not the file zip made";
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  unsigned char record[kZipEndRecordSize] = {};
  if (size < kZipEndRecordSize ||
      !ReadExactlyAt(fd.get(), record, kZipEndRecordSize, size - kZipEndRecordSize) ||
      std::memcmp(record, "PK\x05\x06", 4) != 0 || ReadLittleEndian(record + 20, 2) != 0) {
    return "it does not end in a zip end record without a comment";
  }
  // The comment length is a two-byte field, low byte first, so a mark can be at most 65535 bytes
  // long.
  const unsigned char length[2] = {static_cast<unsigned char>(mark.size() & 0xff),
                                   static_cast<unsigned char>(mark.size() >> 8)};
  // The mark goes in before its length, so a stop between the writes leaves a length of 0 and the
  // archive does not count as marked. For a 100-byte zip and a 10-byte mark, the mark fills bytes
  // 100 to 109 and the length bytes 98 and 99; the check later finds the record at 110 - 32 = 78
  // and its length at 78 + 20 = 98.
  if (!WriteExactlyAt(fd.get(), reinterpret_cast<const unsigned char*>(mark.data()), mark.size(), size) ||
      !WriteExactlyAt(fd.get(), length, sizeof(length), size - sizeof(length)) || ::fsync(fd.get()) != 0) {
    return std::error_code(errno, std::generic_category()).message();
  }
  return {};
}

}  // namespace qxagent
