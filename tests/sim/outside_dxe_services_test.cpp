// The outside DXE services on their own, on a bare machine: what each keeps of its calls, the
// fault rule at each, and the report sections built from what they kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "sim/machine/machine.h"
#include "sim/report/dxe_services_report.h"

namespace {

// A type 9 record: 17 bytes of formatted area, one string, the double zero.
std::vector<uint8_t> SlotRecord() {
  // The record comes to 27 bytes: 17 formatted, 8 characters of "M.2 slot" and 2 zeros. The report
  // test below counts on that size.
  std::vector<uint8_t> r(17, 0);
  r[0] = 9;
  // The length byte covers the formatted area alone, so it stays 17 however long the string after
  // it is.
  r[1] = 17;
  r[4] = 1;  // the designation is string 1
  for (char c : std::string("M.2 slot")) r.push_back(static_cast<uint8_t>(c));
  // The first zero ends the string and the second ends the list of strings.
  r.insert(r.end(), {0, 0});
  return r;
}

TEST(OutsideDxeServices, TheSmbiosTableKeepsWhatItAddsAndWhatItRefuses) {
  sim::Machine machine;
  sim::Machine::Activation active(machine);
  // The rule hits the third call to the service. Calls refused for their own arguments count too:
  // the second call below fails on its size, and the one after it still gets the injected status.
  machine.GetFaults().calls.push_back({"AddSmbiosStructure", 3, false, EFI_OUT_OF_RESOURCES});
  sim::SmbiosTableService table(machine);
  std::vector<uint8_t> record = SlotRecord();
  SMBIOS_TABLE_PROTOCOL *protocol = table.Interface();

  EXPECT_EQ(protocol->AddSmbiosStructure(record.data(), record.size()), EFI_SUCCESS);
  EXPECT_EQ(protocol->AddSmbiosStructure(record.data(), 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->AddSmbiosStructure(record.data(), record.size()), EFI_OUT_OF_RESOURCES);
  // A size of 20 is large enough not to be the complaint here, so the refusal is put down to the
  // null pointer.
  EXPECT_EQ(protocol->AddSmbiosStructure(nullptr, 20), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->AddSmbiosStructure(record.data(), record.size()), EFI_SUCCESS);

  EXPECT_EQ(table.Calls(), 5u);
  ASSERT_EQ(table.Structures().size(), 2u);
  // Refused calls use up no handle: three refusals lie between the two kept records, yet their
  // handles follow on directly.
  EXPECT_EQ(table.Structures()[0].handle, 0x0900);
  EXPECT_EQ(table.Structures()[1].handle, 0x0901);
  EXPECT_EQ(table.Structures()[1].bytes, record);
  ASSERT_EQ(table.Refused().size(), 3u);
  EXPECT_EQ(table.Refused()[0].reason, "size out of range");
  EXPECT_EQ(table.Refused()[1].reason, "failure (injected)");
  EXPECT_EQ(table.Refused()[2].reason, "null structure");

  nlohmann::json report = sim::SmbiosTableReport(true, &table);
  EXPECT_EQ(report["structures"].size(), 2u);
  EXPECT_EQ(report["structures"][1]["handle"], "0x0901");
  EXPECT_EQ(report["refused"][1], nlohmann::json({{"size", 17 + 10}, {"reason", "failure (injected)"}}));
}

TEST(OutsideDxeServices, TheReportSaysWhatWasInstalledAndCalled) {
  sim::Machine machine;
  sim::Machine::Activation active(machine);
  sim::SmbiosTableService table(machine);
  sim::SetupControlService setup(machine);
  // Installed and never called: the lists are there and empty; a table called without refusing
  // anything lists "refused" as null, as stored reports have it.
  EXPECT_EQ(sim::SmbiosTableReport(true, &table),
            nlohmann::json({{"installed", true}, {"structures", nlohmann::json::array()}}));
  // One accepted call moves the report from its never-called form to the one where "refused" reads
  // as null.
  std::vector<uint8_t> record = SlotRecord();
  table.Interface()->AddSmbiosStructure(record.data(), record.size());
  EXPECT_TRUE(sim::SmbiosTableReport(true, &table)["refused"].is_null());
  EXPECT_EQ(sim::SmbiosTableReport(false, nullptr), nlohmann::json({{"installed", false}}));
  EXPECT_EQ(sim::SetupControlReport(false, nullptr), nlohmann::json({{"installed", false}}));
  EXPECT_EQ(sim::SetupControlReport(true, &setup),
            nlohmann::json({{"installed", true}, {"suppressed", nlohmann::json::array()}}));
}

TEST(OutsideDxeServices, SetupControlKeepsEverySuppressedQuestionInOrder) {
  sim::Machine machine;
  sim::Machine::Activation active(machine);
  machine.GetFaults().calls.push_back({"SuppressSetupQuestion", 2, false, EFI_DEVICE_ERROR});
  // A warning status does not have the high bit that marks an EFI error. The injected warning is
  // returned to the caller, but the call is still kept, while the injected error on call 2 drops
  // its question.
  machine.GetFaults().calls.push_back({"SuppressSetupQuestion", 3, false, EFI_WARN_UNKNOWN_GLYPH});
  sim::SetupControlService setup(machine);
  SETUP_CONTROL_PROTOCOL *protocol = setup.Interface();
  EXPECT_EQ(protocol->SuppressSetupQuestion("Setup", 1819), EFI_SUCCESS);
  EXPECT_EQ(protocol->SuppressSetupQuestion("Setup", 1820), EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->SuppressSetupQuestion(nullptr, 1821), EFI_WARN_UNKNOWN_GLYPH);
  // Question 1820 failed and is missing, so index 1 holds the third call, with its null variable
  // name kept as the text "(null)".
  ASSERT_EQ(setup.Calls().size(), 2u);
  EXPECT_EQ(setup.Calls()[0].variable, "Setup");
  EXPECT_EQ(setup.Calls()[1].variable, "(null)");
  EXPECT_EQ(setup.Calls()[1].question, 1821);
  EXPECT_EQ(sim::SetupControlReport(true, &setup)["suppressed"][0],
            nlohmann::json({{"variable", "Setup"}, {"question", 1819}}));
}

}  // namespace
