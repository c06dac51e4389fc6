// JUnit XML, the report GitLab, Jenkins and GitHub's test reporters read: one test suite of test
// cases, each passed or failed with a message and the failure's text, and what it printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct JunitCase {
  std::string name = {};
  std::string classname = {};
  double seconds = 0;
  std::optional<std::string> failure = {};  // the message: a line
  std::string failure_text = {};            // the details
  std::string output = {};                  // system-out: how to run it again, what it printed
};

// The suite as JUnit XML: <testsuites> with one <testsuite> of the cases.
std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases);

// --junit FILE: writes the suite whole or not at all; throws sim::OutputFileError.
void WriteJunit(const std::string &path, const std::string &suite,
                const std::vector<JunitCase> &cases);

}  // namespace boardsim
