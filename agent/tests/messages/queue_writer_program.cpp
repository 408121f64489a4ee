// Enqueues messages with ids on a real message queue, one after another, and prints each id on its own
// line once Enqueue has returned, until it is killed or has written `limit` messages. Sends are always
// refused, so every message stays stored.
//
// Usage: qx_queue_writer_program <configuration file> <id prefix> <limit>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "messages/message_queue.h"

namespace {

// One write() per line: a line is in the pipe whole or not at all when the program is killed.
bool PrintLine(const std::string& text) {
  const std::string line = text + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <configuration file> <id prefix> <limit>\n", argv[0]);
    return 2;
  }
  try {
    const std::string prefix = argv[2];
    const long limit = std::stol(argv[3]);
    const auto settings = qxagent::MakeAgentSettingsManager(argv[1], "{}");
    const auto queue = qxagent::MakeMessageQueue(settings, [](const qxagent::Json&) { return false; });
    for (long n = 0; n < limit; ++n) {
      const std::string id = prefix + "-" + std::to_string(n);
      queue->Enqueue(qxagent::Json(qxagent::Json::object{{"message_type", "BATCH_INSTANCE_PROGRESS"},
                                                         {"progress_id", id},
                                                         {"payload", std::string(200, 'x')}}),
                     id);
      if (!PrintLine(id)) {
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queue writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
