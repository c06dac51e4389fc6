// Board-file tables of the S3 save table ([s3]).
#include "sim/boardfile/s3_table.h"

namespace sim {

// Describes and reads five independent switches for the state of the S3 save table and its
// surroundings. The schema half carries names, types and default texts, while the parse half
// copies the values into the s3 part of BoardConfig and makes no check of one against another.
const SchemaTable &S3TableSchema() {
  static const SchemaTable table{
      .path = "s3",
      .title = "the S3 save table and the close",
      .meaning =
          "The S3 save table another module builds, and the platform's side of the close "
          "at ready-to-boot.",
      .keys = {
          {.name = "table",
           .type = KeyType::kBool,
           .meaning = "the table exists",
           .fallback = "true"},
          {.name = "signature_valid",
           .type = KeyType::kBool,
           .meaning = "its signature is intact",
           .fallback = "true"},
          {.name = "boundary_valid",
           .type = KeyType::kBool,
           .meaning = "its boundary marker is intact",
           .fallback = "true"},
          {.name = "comm_buffer",
           .type = KeyType::kBool,
           .meaning = "token 585 points at a communication buffer",
           .fallback = "true"},
          {.name = "smm_communication",
           .type = KeyType::kBool,
           .meaning = "the SMM Communication protocol is installed",
           .fallback = "true"},
      }};
  return table;
}

// The second argument is the field's current value, so a default comes from c and not from the
// schema's fallback text; a changed default has to be changed in both places. The key strings are
// spelled in both functions too and have to agree.
void ParseS3Table(TomlSection &s, BoardConfig &c) {
  c.s3.table = s.Bool("table", c.s3.table);
  c.s3.signature_valid = s.Bool("signature_valid", c.s3.signature_valid);
  c.s3.boundary_valid = s.Bool("boundary_valid", c.s3.boundary_valid);
  c.s3.comm_buffer = s.Bool("comm_buffer", c.s3.comm_buffer);
  c.s3.smm_communication = s.Bool("smm_communication", c.s3.smm_communication);
}

}  // namespace sim
