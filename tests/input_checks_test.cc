/*
 * Table-driven tests of the input checkers: each case calls a checker and compares the text of the
 * InputError it throws, or an empty string when it throws none, with the expected message. Further
 * tests cover the workload pre-check on argument vectors, decimal normalization of IPv4 parts, and
 * the parsing of digit strings of any length. Boundaries are tried from both sides, and stray
 * whitespace, signs and non-ASCII bytes are expected to fail.
 */
#include "input_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Messages are compared character for character, so any change to a checker's wording has to be
// made here too; ok is empty because a passing check leaves got empty.
TEST(InputChecks, Table) {
  const std::string interval = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
  const std::string task =
      "The task name can contain 1 to 64 characters, including only letters, digits, and special characters _-+.() "
      "and cannot start with a period (.).";
  const std::string port = "Invalid port number. Enter an integer ranging from 1 to 65535.";
  const std::string ip = "Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)";
  const std::string ok;
  struct Case {
    // Each checker is held as a function of string_view so that every checker fits one table; what
    // it returns is ignored, and only a throw counts.
    std::function<void(std::string_view)> check;
    std::string input, message;
  };
  // Limits are tried on both sides (10 and 60 against 9 and 61, 64 against 65 characters, 1 and
  // 65535 against 0 and 65536). A trailing newline or space and non-ASCII bytes must fail. Leading
  // zeros are accepted in ports and IPv4 parts.
  const std::vector<Case> cases = {
      {check_deadlock_interval, "", ok},     {check_deadlock_interval, "10", ok},
      {check_deadlock_interval, "60", ok},   {check_deadlock_interval, "9", interval},
      {check_deadlock_interval, "61", interval}, {check_deadlock_interval, "1e1", interval},
      {check_deadlock_interval, "15\n", interval}, {check_deadlock_interval, "\xd9\xa1\xd9\xa5", interval},
      {check_task_name, std::string(64, 'a'), ok}, {check_task_name, std::string(65, 'a'), task},
      {check_task_name, ".a", task},         {check_task_name, "a.b", ok},
      {check_task_name, "(x)", ok},          {check_task_name, "", task},
      {check_task_name, "t\n", task},        {check_task_name, "caf\xc3\xa9", task},
      {check_port, "0", port},               {check_port, "65536", port},
      {check_port, "1", ok},                 {check_port, "65535", ok},
      {check_port, "080", ok},               {check_port, "00080", ok},
      {check_port, std::string(30, '9'), port}, {check_port, "-1", port},
      {check_port, "80 ", port},
      {check_ip, "256.1.1.1", ip},           {check_ip, "1.2.3", ip},
      {check_ip, "010.0.0.1", ok},           {check_ip, "001.255.249.0", ok},
      {check_ip, "1.2.3.4\n", ip},           {check_ip, " 1.2.3.4", ip},
      {check_ip, "1.2.3.4.5", ip},
  };
  for (auto& c : cases) {
    std::string got;
    try {
      // The string input converts to the string_view the checker takes.
      c.check(c.input);
    } catch (const InputError& e) {
      // Only InputError is caught, so any other exception fails the test instead of being read as
      // a message.
      got = e.what();
    }
    // The input is printed in brackets so that a trailing space or newline in a failing case stays
    // visible.
    EXPECT_EQ(got, c.message) << "input [" << c.input << "]";
  }
}

TEST(InputChecks, Workload) {
  const std::string invalid_chars = "Workload contains invalid characters";
  const std::string invalid =
      "Invalid workload. An absolute path should be input and the parameter cannot contain double vertical bars (||), "
      "double ampersands (&&), or the characters ;|`$><";
  // An empty vector and a vector holding one empty string give different messages. A relative
  // start or a .. component gives invalid, while a space, a ; or a path of 4097 characters gives
  // invalid_chars.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Workload is empty or type error."},
      {{""}, "Workload cannot be empty"},
      {{"./app"}, invalid},
      {{"/opt/../app"}, invalid},
      {{"app"}, invalid},
      {{"/opt/a b"}, invalid_chars},
      {{"/opt/a;b"}, invalid_chars},
      {{"/" + std::string(4096, 'a')}, invalid_chars},
      {{"/opt/app.v2/run"}, ""},
      {{"/bin/app", "-x; rm -rf /", "$(x)"}, ""},  // only the first element is checked
  };
  for (auto& [workload, message] : cases) {
    std::string got;
    try {
      pre_check_workload(workload);
    } catch (const InputError& e) {
      got = e.what();
    }
    // Only the first 40 characters of the first argument are printed, which keeps the
    // 4097-character case readable.
    EXPECT_EQ(got, message) << (workload.empty() ? "<none>" : workload[0].substr(0, 40));
  }
}

TEST(Address, EachPartIsReadInDecimal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.010", "127.0.0.10"}, {"010.000.001.255", "10.0.1.255"}, {"1.2.3.4", "1.2.3.4"}, {"0.0.0.0", "0.0.0.0"}};
  // Each dot-separated part is read as a decimal number, so a leading zero drops away instead of
  // marking octal: 010 becomes 10 and 000 becomes 0.
  for (auto& [given, meant] : cases) EXPECT_EQ(normalized_ipv4(given), meant) << given;
}

TEST(NaturalNumbers, AnyLength) {
  // Leading zeros are ignored, so 00080 is 80.
  EXPECT_EQ(natural_value("00080"), 80u);
  // Thirty nines are past the range of unsigned long long, and the result stays at its maximum.
  EXPECT_EQ(natural_value(std::string(30, '9')), std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(natural_value(""), std::nullopt);
  EXPECT_EQ(natural_value("12a"), std::nullopt);
  EXPECT_TRUE(check_pid("302"));
  // check_pid rejects zero in any spelling, a sign, non-digits and the empty string.
  for (const char* bad : {"0", "000", "12a", "", "-5"}) EXPECT_FALSE(check_pid(bad)) << bad;
}

}  // namespace
