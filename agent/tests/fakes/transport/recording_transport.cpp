/*
 * Both ways of sending end in one private write path: a printed message is first joined into a
 * single text, then handled like a whole one. That path copies the hooks under the mutex, runs
 * them outside it and stores the text unless writes are refused. The mutex guards the texts, the
 * consumer and the hooks; the counters and flags are atomics, so concurrent writers are noticed
 * here instead of being serialised.
 */
#include "fakes/transport/recording_transport.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace qxtest {

void RecordingTransport::RegisterClient(const std::weak_ptr<qxagent::IConnectionConsumer>& consumer) {
  std::lock_guard lock(mutex_);
  consumer_ = consumer;
}

void RecordingTransport::UnregisterClient() {
  std::lock_guard lock(mutex_);
  consumer_.reset();
}

void RecordingTransport::BeforeWrite(std::function<void(const std::string& text)> hook) {
  std::lock_guard lock(mutex_);
  before_write_ = std::move(hook);
}

void RecordingTransport::AfterWrite(std::function<void(const std::string& text, bool sent)> hook) {
  std::lock_guard lock(mutex_);
  after_write_ = std::move(hook);
}

bool RecordingTransport::SendPrinted(const TextPrinter& print) {
  std::string text;
  std::size_t largest = 0;
  print([&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    text.append(piece);
  });
  NotePiece(largest);
  return Write(text);
}

bool RecordingTransport::SendMessage(const std::string& text) {
  NotePiece(text.size());
  return Write(text);
}

void RecordingTransport::NotePiece(std::size_t size) {
  std::size_t largest = largest_piece_.load();
  // A failed exchange reloads `largest`, so a thread gives up once another has stored more: 20
  // stops when it meets 30.
  while (size > largest && !largest_piece_.compare_exchange_weak(largest, size)) {
  }
}

bool RecordingTransport::Write(const std::string& text) {
  std::function<void(const std::string&)> before;
  std::function<void(const std::string&, bool)> after;
  {
    // Copies let the hooks run unlocked, so a hook may block or call Written() without deadlock.
    std::lock_guard lock(mutex_);
    before = before_write_;
    after = after_write_;
  }
  if (before) {
    before(text);
  }
  // A writer still held in its before hook is not counted yet.
  if (writers_.fetch_add(1) != 0) {
    overlap_ = true;
  }
  // Give a concurrent writer the chance to show itself.
  std::this_thread::yield();
  bool sent = false;
  if (!refuse_) {
    std::lock_guard lock(mutex_);
    written_.push_back(text);
    sent = true;
  }
  writers_.fetch_sub(1);
  written_changed_.notify_all();
  if (after) {
    after(text, sent);
  }
  return sent;
}

std::vector<std::string> RecordingTransport::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void RecordingTransport::ClearWritten() {
  std::lock_guard lock(mutex_);
  written_.clear();
}

bool RecordingTransport::WaitForWrites(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return written_changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

std::shared_ptr<qxagent::IConnectionConsumer> RecordingTransport::Consumer() const {
  std::lock_guard lock(mutex_);
  // Null when nothing is registered or the consumer is gone.
  return consumer_.lock();
}

}  // namespace qxtest
