// The agent's schedule code behind a line protocol, for a reference of the rules written in python3 to
// check it. One request per line on standard input, fields separated by tabs, one answer line each:
//
//   run <settings> <zone> <settingsFrom> <previousStart> <retryMinutes> <now>
//       -> "<zone time> <utc time>" of CalculateNextRunInUtc with MakeTimezoneConverter(zone),
//          or "error <code>" when it raises quorvex_error
//   convert <seconds>
//       -> "<FromUtc> <ToUtc>" of the LOCALTIME converter, both of the same value
//
// Times are decimal seconds since 1970 (UTC). The local zone is the process's TZ.
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/next_run.h"
#include "batch/time_zone_converter.h"
#include "foundation/errors/errors.h"

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  for (std::string field; std::getline(stream, field, '\t');) {
    fields.push_back(field);
  }
  return fields;
}

qxagent::Timestamp ReadTime(const std::string& text) {
  return qxagent::Timestamp(std::stoll(text));
}

std::string Answer(const std::vector<std::string>& request) {
  if (request.size() == 7 && request[0] == "run") {
    try {
      const auto converter = qxagent::MakeTimezoneConverter(request[2]);
      const qxagent::NextRunTimes next =
          qxagent::CalculateNextRunInUtc(request[1], *converter, ReadTime(request[3]), ReadTime(request[4]),
                                         std::stoi(request[5]), ReadTime(request[6]));
      return std::to_string(next.zone_time.Seconds()) + " " + std::to_string(next.utc_time.Seconds());
    } catch (const qxerrors::quorvex_error& error) {
      return "error " + std::to_string(error.GetCode());
    }
  }
  if (request.size() == 2 && request[0] == "convert") {
    const auto converter = qxagent::MakeTimezoneConverter("LOCALTIME");
    const qxagent::Timestamp time = ReadTime(request[1]);
    return std::to_string(converter->FromUtc(time).Seconds()) + " " +
           std::to_string(converter->ToUtc(time).Seconds());
  }
  return "bad request";
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << Answer(SplitTabs(line)) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
