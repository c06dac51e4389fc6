// Board-file tables of the S3 save table ([s3]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &S3TableSchema();
void ParseS3Table(TomlSection &s, BoardConfig &c);

}  // namespace sim
