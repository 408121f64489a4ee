/*
 * Keeps the texts handed to SendMessage, unless refusing, and wakes the threads in WaitForWrites.
 * The consumer is held weakly, so Consumer gives null once its owner has dropped it.
 */
#include "fakes/recording_transport.h"

#include <thread>

namespace qxtest {

void RecordingTransport::RegisterClient(const std::weak_ptr<qxagent::IConnectionConsumer>& consumer) {
  std::lock_guard lock(mutex_);
  consumer_ = consumer;
}

void RecordingTransport::UnregisterClient() {
  std::lock_guard lock(mutex_);
  consumer_.reset();
}

bool RecordingTransport::SendMessage(const std::string& text) {
  // The count is taken before mutex_, because the lock would make writers queue up and hide an
  // overlap. A second thread that enters before the first leaves finds 1 instead of 0.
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
  return consumer_.lock();
}

}  // namespace qxtest
