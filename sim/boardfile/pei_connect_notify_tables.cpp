// Board-file tables of the order of the platform's PPIs ([pei]) and connect-notify
// ([connect_notify]).
#include "sim/boardfile/pei_connect_notify_tables.h"

#include "sim/machine/guid_names.h"

namespace sim {

// Declares and reads two small tables, the order of the platform's PPIs and the installations of
// the connect-notify protocol. Each schema is a static built on first use and describes the keys,
// and the parser beside it stores the values in BoardConfig. The parsers pass the config's current
// values as fallbacks, so the config must hold its defaults before they run.
const SchemaTable &PeiTableSchema() {
  static const SchemaTable table{
      .path = "pei",
      .title = "the platform's PPIs",
      .meaning = "",
      .keys = {
          {.name = "ppi_order",
           .type = KeyType::kNames,
           .meaning = "the PPIs the platform installs after the module's entry, in this order; "
                      "names the board does not model are listed in the report",
           .fallback = "[\"smbus2\", \"stall\", \"ipmi-transport\", \"byte-access\", "
                       "\"channel-settings\", \"channel-programming\"]",
           .choices = KnownGuidNames},
      }};
  return table;
}

// The result is assigned as a whole: a board that wants one more PPI has to list the others too.
void ParsePeiTable(TomlSection &s, BoardConfig &c) {
  c.pei_ppi_order = s.Names("ppi_order", c.pei_ppi_order);
}

const SchemaTable &ConnectNotifyTableSchema() {
  static const SchemaTable table{
      .path = "connect_notify",
      .title = "installations of the connect-notify protocol",
      .meaning = "",
      .keys = {
          {.name = "before_driver",
           .type = KeyType::kBool,
           .meaning = "the platform installs it once before the driver's entry",
           .fallback = "false"},
          {.name = "after_driver",
           .type = KeyType::kInteger,
           .meaning = "installations after the driver's entry",
           .fallback = "1",
           .max = 8},
      }};
  return table;
}

// The two keys are independent, so installations before and after the driver's entry can be
// combined.
void ParseConnectNotifyTable(TomlSection &s, BoardConfig &c) {
  c.connect_notify.before_driver = s.Bool("before_driver", c.connect_notify.before_driver);
  c.connect_notify.after_driver =
      static_cast<unsigned>(s.Integer("after_driver", c.connect_notify.after_driver));
}

}  // namespace sim
