/*
 * Builds a JUnit report as an XML tree in memory and turns it into text. A first pass over the
 * cases adds up failures and seconds, because both enclosing elements carry the totals as
 * attributes; a second pass adds an element for each case. WriteJunit hands the finished text to
 * the output file writer.
 */
#include "tools/boardsim/junit.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "sim/io/output_file.h"

namespace boardsim {

namespace {

// Text of the board or the firmware can hold any byte: what XML cannot carry is escaped first.
std::string XmlText(const std::string &text) {
  return sim::PrintableText(text);
}

}  // namespace

std::string JunitXml(const std::string &suite, const std::vector<JunitCase> &cases) {
  pugi::xml_document doc;
  unsigned failures = 0;
  double seconds = 0;
  for (const JunitCase &c : cases) {
    // has_value adds 0 or 1, so a failure with an empty message counts too.
    failures += c.failure.has_value();
    seconds += c.seconds;
  }
  pugi::xml_node suites = doc.append_child("testsuites");
  // pugixml copies the value, so the temporary string may end with the statement.
  suites.append_attribute("name") = XmlText(suite).c_str();
  suites.append_attribute("tests") = static_cast<unsigned>(cases.size());
  suites.append_attribute("failures") = failures;
  suites.append_attribute("errors") = 0u;
  // Three decimals: 1.23456 seconds is written as "1.235".
  suites.append_attribute("time") = fmt::format("{:.3f}", seconds).c_str();
  pugi::xml_node node = suites.append_child("testsuite");
  node.append_attribute("name") = XmlText(suite).c_str();
  node.append_attribute("tests") = static_cast<unsigned>(cases.size());
  node.append_attribute("failures") = failures;
  node.append_attribute("errors") = 0u;
  node.append_attribute("skipped") = 0u;
  node.append_attribute("time") = fmt::format("{:.3f}", seconds).c_str();
  for (const JunitCase &c : cases) {
    pugi::xml_node test = node.append_child("testcase");
    test.append_attribute("name") = XmlText(c.name).c_str();
    test.append_attribute("classname") = XmlText(c.classname).c_str();
    test.append_attribute("time") = fmt::format("{:.3f}", c.seconds).c_str();
    if (c.failure) {
      pugi::xml_node failure = test.append_child("failure");
      failure.append_attribute("message") = XmlText(*c.failure).c_str();
      failure.append_attribute("type") = "failure";
      // Without details the message is repeated as the body, so the element is not left empty when
      // there is a message.
      failure.text() = XmlText(c.failure_text.empty() ? *c.failure : c.failure_text).c_str();
    }
    if (!c.output.empty()) test.append_child("system-out").text() = XmlText(c.output).c_str();
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void WriteJunit(const std::string &path, const std::string &suite,
                const std::vector<JunitCase> &cases) {
  sim::WriteOutputFile(path, JunitXml(suite, cases));
}

}  // namespace boardsim
