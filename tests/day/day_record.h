#pragma once
// What the test runtime's record holds of the worker's day that
// examples/example_worker.c lives: for each day, "connected <link>", each
// message the worker sent (update bytes, command payloads, log fields, metric
// values, the acknowledgement) in the day's order, and the link's graceful
// end. Shared by
// the tests that live that day (the example as a program, and its day in one
// process with the runtime).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace day_record {

// One line the runtime records: the whole line, or its start where the rest
// is the worker's clock.
struct Line {
  std::string text;
  bool prefix = false;

  bool Matches(const std::string& line) const {
    return prefix ? line.rfind(text, 0) == 0 : line == text;
  }
};

// What the runtime must have received on the day numbered `day_number` (from
// 0) of one runtime, in the day's order after the connect. Each runtime's
// entity ids are reserved from 100 on, five a day.
inline std::vector<Line> ExpectedDay(int day_number) {
  const std::string deadline = R"({"begin_command":{"deadline":{"deadline_ms":5000},"request":)";
  const std::string reserved = std::to_string(100 + 5 * day_number);
  return {
      {R"({"pong":{"timestamp":1}})"},
      {R"({"component_update":{"authority_epoch":0,"component_id":1000,"entity_component_update":"12-05-c2-3e-02-08-08","entity_id":1}})"},
      {deadline +
       R"({"entity_command_request":{"endpoint":{"component_id":1000,"entity_id":2},"payload":"c2-3e-04-0a-02-08-05"}},"request_id":0}})"},
      {R"({"end_command":{"request_id":900,"response":{"entity_command_response":{"payload":"c2-3e-04-12-02-08-2b"}}}})"},
      {deadline +
       R"({"system_command_request":{"entity_query_request":{"query":[{"constraint":{"component_constraint":{"component":1000}},"result_type":{"count":null}}]}}},"request_id":1}})"},
      {deadline +
       R"({"system_command_request":{"entity_query_request":{"query":[{"constraint":{"entity_id_constraint":{"entity_id":{"id":2}}},"result_type":{"snapshot":{"full_snapshot":true}}}]}}},"request_id":2}})"},
      {deadline +
       R"({"system_command_request":{"reserve_entity_id_request":{"num_ids_to_reserve":5}}},"request_id":3}})"},
      {deadline + R"({"system_command_request":{"create_entity_request":{"entity_id":{"id":)" +
       reserved + R"(},"template_":{"entity_state":{"1000":{"1":1}}}}}},"request_id":4}})"},
      {deadline + R"({"system_command_request":{"delete_entity_request":{"entity_id":{"id":)" +
       reserved + R"(}}}},"request_id":5}})"},
      {R"({"component_interest":{"entity_id":1,"interest_update":{"1000":{"is_interested":true}}}})"},
      {R"({"worker_log_message":{"entity_id":{"entity_id":1},"level":2,"logger_name":"example","rendered_message":"the worker's day goes well","timestamp":")",
       true},
      {R"({"worker_metrics":{"gauge_metric":[{"key":"example_steps_done","value":12.0}],"load":0.5}})"},
      {R"({"undelegate_component_imminent_ack":{"component_id":1000,"entity_id":1}})"},
  };
}
// The lines of one day: the connect, the messages and the end.
inline const std::size_t kLinesPerDay = ExpectedDay(0).size() + 2;

// Whether the record holds the end of `days` days.
inline bool HasDays(const std::vector<std::string>& record, int days) {
  return std::count_if(record.begin(), record.end(), [](const std::string& line) {
           return line.rfind("disconnected ", 0) == 0;
         }) >= days;
}

// Checks the record of `days` days over `link` (as the record names the link:
// "modular", "legacy tcp", ...), each ending in the link's graceful shutdown.
inline void ExpectTheDays(const std::vector<std::string>& record, const std::string& link,
                          int days) {
  ASSERT_EQ(record.size(), days * kLinesPerDay) << ::testing::PrintToString(record);
  for (int day_number = 0; day_number < days; ++day_number) {
    SCOPED_TRACE("day " + std::to_string(day_number + 1));
    const auto first = record.begin() + day_number * kLinesPerDay;
    EXPECT_EQ(*first, "connected " + link);
    // The pong answers the runtime's ping whenever the library reads it, so
    // it may come before or after the first update: it must come once,
    // anywhere in the day.
    const std::vector<Line> expected = ExpectedDay(day_number);
    std::vector<std::string> day(first + 1, first + kLinesPerDay - 1);
    const auto pong = std::find(day.begin(), day.end(), expected[0].text);
    ASSERT_NE(pong, day.end()) << ::testing::PrintToString(day);
    day.erase(pong);
    // Interest, the log message and the metrics go out back to back; a
    // multiplexing legacy link may carry them on different streams, which
    // keep no order between them. Each must come once within those three
    // places.
    const std::size_t evening = 9;
    for (std::size_t i = 1; i < expected.size(); ++i) {
      if (i >= evening && i < evening + 3) {
        const auto begin = day.begin() + evening - 1;
        EXPECT_EQ(std::count_if(begin, begin + 3,
                                [&](const std::string& line) { return expected[i].Matches(line); }),
                  1)
            << expected[i].text << " " << ::testing::PrintToString(day);
        continue;
      }
      EXPECT_TRUE(expected[i].Matches(day[i - 1])) << "expected " << expected[i].text << "\n got "
                                                   << day[i - 1];
    }
    // The graceful shutdown: the modular stack's shutdown reason, or the
    // legacy link's orderly end of stream.
    const std::string shutdown = link == "modular"
                                     ? "disconnected modular REMOTE_SHUTDOWN: the client shutdown"
                                     : "disconnected " + link + " ";
    const std::string& end = *(first + kLinesPerDay - 1);
    EXPECT_EQ(end.rfind(shutdown, 0), 0u) << end;
  }
}

}  // namespace day_record
