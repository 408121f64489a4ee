// RecordingTransport: an ITransport that keeps every text written to it, can be told to refuse writes,
// and notices when two writes overlap (the message processor must serialise them). Hooks run on the
// writer's thread before each write (to hold it, as a slow server does) and after it (to trace it); they
// are set before the code under test writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace qxtest {

class RecordingTransport : public qxagent::ITransport {
 public:
  void RegisterClient(const std::weak_ptr<qxagent::IConnectionConsumer>& consumer) override;
  void UnregisterClient() override;
  bool SendMessage(const std::string& text) override;
  // Joins the pieces into one text written as SendMessage writes it, keeping the size of the largest.
  bool SendPrinted(const TextPrinter& print) override;

  void BeforeWrite(std::function<void(const std::string& text)> hook);
  // `sent` is what SendMessage answers.
  void AfterWrite(std::function<void(const std::string& text, bool sent)> hook);

  // Later writes fail (and are not recorded) while `refuse` is true.
  void RefuseWrites(bool refuse) { refuse_ = refuse; }
  // Every text written so far, in order.
  std::vector<std::string> Written() const;
  void ClearWritten();
  // Waits until at least `count` texts were written; false after `timeout`.
  bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether two SendMessage calls ever ran at the same time.
  bool SawOverlap() const { return overlap_; }
  // The largest piece of text handed over at once: a whole text given to SendMessage is one piece.
  std::size_t LargestPiece() const { return largest_piece_; }
  std::shared_ptr<qxagent::IConnectionConsumer> Consumer() const;

 private:
  void NotePiece(std::size_t size);
  bool Write(const std::string& text);

  std::atomic<bool> refuse_{false};
  std::atomic<int> writers_{0};
  std::atomic<bool> overlap_{false};
  std::atomic<std::size_t> largest_piece_{0};
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable written_changed_;
  std::vector<std::string> written_;
  std::weak_ptr<qxagent::IConnectionConsumer> consumer_;
  std::function<void(const std::string&)> before_write_;
  std::function<void(const std::string&, bool)> after_write_;
};

}  // namespace qxtest
