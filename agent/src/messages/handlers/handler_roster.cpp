/*
 * Builds the fixed table that pairs message types with the handlers that take them. MakeRoster
 * lists the rows, through Ungated for handlers that are message handlers themselves and through
 * Gated for those that a GatedMessageHandler wraps. HandlerRoster keeps the one table and hands it
 * out by reference; running a row's make with a HandlerParts gives a new handler. MakeGatedHandler
 * takes a shorter path: it borrows a row's name, types and gate, but wraps a handler from the
 * caller's own factory.
 */
#include "messages/handlers/handler_roster.h"

#include <stdexcept>
#include <utility>

#include "messages/handlers/ack_handler.h"
#include "messages/handlers/advanced_settings_handler.h"
#include "messages/handlers/batch_schedules_handler.h"
#include "messages/handlers/command_handler.h"
#include "messages/handlers/dmp_request_handler.h"
#include "messages/handlers/heartbeat_ack_handler.h"
#include "messages/handlers/metadata_handler.h"
#include "messages/handlers/rules_handler.h"

namespace qxagent {
namespace {

using MakeGated = std::function<std::unique_ptr<IGatedMessageHandler>(const HandlerParts& parts)>;

// A row whose handler follows no event: it is its own IMessageHandler.
HandlerRow Ungated(std::string name, std::vector<std::string> message_types,
                   std::function<std::shared_ptr<IMessageHandler>(const HandlerParts& parts)> make) {
  return HandlerRow{std::move(name), std::move(message_types), EventGate::kNone, std::move(make)};
}

// A row whose handler sits behind its event gate.
HandlerRow Gated(std::string name, std::vector<std::string> message_types, EventGate gate, MakeGated make) {
  HandlerRow row{std::move(name), std::move(message_types), gate, nullptr};
  // The parameters name and message_types were moved into the row above, so the captures copy from
  // the row; capturing the parameters here would take whatever the move left in them.
  row.make = [name = row.name, types = row.message_types, gate,
              make = std::move(make)](const HandlerParts& parts) {
    // The inner factory captures parts and make by reference, so it is valid only during this
    // call: GatedMessageHandler has to use it in its constructor and must not keep it for later.
    return std::make_shared<GatedMessageHandler>(name, types, gate, [&] { return make(parts); });
  };
  return row;
}

// The row names are also lookup keys for MakeGatedHandler, which takes the first gated match, so a
// renamed row breaks callers that pass the old name.
std::vector<HandlerRow> MakeRoster() {
  std::vector<HandlerRow> roster;
  // This handler is what resets kWaitHandshake, so a gate waiting for that event would hold back
  // the very message that opens it.
  roster.push_back(Ungated("HANDSHAKE_handler", {"HANDSHAKE"}, [](const HandlerParts& parts) {
    // The settings are dereferenced here, so parts.settings must not be null when this row's make
    // runs.
    return std::make_shared<HANDSHAKE_handler>(
        parts.processor, parts.auto_updater, parts.heartbeat_engine, parts.settings->GetAgentIdHolder(),
        parts.settings->GetFirstInstallHolder(), parts.busy_state, parts.handshake);
  }));
  roster.push_back(Ungated("HEARTBEAT_ACK_handler", {"HEARTBEAT_ACK"}, [](const HandlerParts& parts) {
    return std::make_shared<HEARTBEAT_ACK_handler>(parts.heartbeat_engine);
  }));
  // Both types belong to one row, so a single handler instance behind a single gate serves them.
  roster.push_back(Gated("DMP_REQUEST_handler", {"DOWNLOAD_DMP_REQUEST", "DELETE_DMP"}, EventGate::kDrop,
                         [](const HandlerParts& parts) {
                           return std::make_unique<DMP_REQUEST_handler>(parts.processor, parts.settings,
                                                                        parts.stop, parts.zip);
                         }));
  roster.push_back(Gated("UNINSTALL_handler", {"UNINSTALL"}, EventGate::kDrop, [](const HandlerParts& parts) {
    return std::make_unique<UNINSTALL_handler>(parts.processor, parts.service_mode, parts.settings,
                                               parts.stop, parts.uninstall);
  }));
  roster.push_back(
      Gated("ACK_handler", {"BATCH_INSTANCE_PROGRESS_ACK"}, EventGate::kDefer,
            [](const HandlerParts& parts) { return std::make_unique<ACK_handler>(parts.message_queue); }));
  roster.push_back(Gated("COMMAND_handler", {"COMMAND"}, EventGate::kDefer, [](const HandlerParts& parts) {
    return std::make_unique<COMMAND_handler>(parts.data_source_manager);
  }));
  roster.push_back(
      Ungated("METADATA_handler", {"DOWNLOAD_PACKAGE_BINARY_METADATA_OUTPUT"}, [](const HandlerParts& parts) {
        return std::make_shared<METADATA_handler>(parts.processor, parts.download_manager);
      }));
  roster.push_back(
      Gated("BATCH_SCHEDULES_handler",
            {"BATCH_SCHEDULES_CHANGED", "DOWNLOAD_BATCH_SCHEDULES_OUTPUT", "STOP_BATCH_INSTANCE"},
            EventGate::kDefer, [](const HandlerParts& parts) {
              return std::make_unique<BATCH_SCHEDULES_handler>(parts.processor, parts.automation_manager,
                                                               parts.settings);
            }));
  roster.push_back(Gated("RULES_handler", {"RULES_CHANGED", "DOWNLOAD_RULES_OUTPUT"}, EventGate::kDefer,
                         [](const HandlerParts& parts) {
                           return std::make_unique<RULES_handler>(parts.processor, parts.rule_manager,
                                                                  parts.settings);
                         }));
  roster.push_back(
      Gated("ADVANCED_SETTINGS_handler", {"ADVANCED_SETTINGS_CHANGED", "DOWNLOAD_ADVANCED_SETTINGS_OUTPUT"},
            EventGate::kDrop, [](const HandlerParts& parts) {
              return std::make_unique<ADVANCED_SETTINGS_handler>(parts.processor, parts.settings);
            }));
  roster.push_back(
      Ungated("DOWNLOAD_UPDATE_handler", {"DOWNLOAD_AGENT_UPDATE_OUTPUT"}, [](const HandlerParts& parts) {
        return std::make_shared<DOWNLOAD_UPDATE_handler>(parts.processor, parts.auto_updater,
                                                         parts.update_writer);
      }));
  return roster;
}

}  // namespace

const std::vector<HandlerRow>& HandlerRoster() {
  // Built on the first call, and only once even when threads race for it; the reference stays good
  // until the program's static objects are destroyed.
  static const std::vector<HandlerRow> roster = MakeRoster();
  return roster;
}

std::shared_ptr<IMessageHandler> MakeGatedHandler(
    const std::string& name, const std::function<std::unique_ptr<IGatedMessageHandler>()>& make) {
  for (const HandlerRow& row : HandlerRoster()) {
    // An ungated name such as "HANDSHAKE_handler" matches but has EventGate::kNone, so the loop
    // runs out and the call throws just as for an unknown name.
    if (row.name == name && row.gate != EventGate::kNone) {
      return std::make_shared<GatedMessageHandler>(row.name, row.message_types, row.gate, make);
    }
  }
  throw std::invalid_argument("MakeGatedHandler: no gated handler named " + name);
}

}  // namespace qxagent
