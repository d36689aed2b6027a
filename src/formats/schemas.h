// The four schema files in the process-wide protobuf registry.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace rv::formats {

// Registers "api.proto", "exchange.proto", "exchange_pub.proto" and
// "roles.proto", in that order, and keeps protobuf's own log lines off
// standard error (its parser reports invalid UTF-8 there; our callers
// report the failure themselves). Idempotent.
void StartUp();

// A registered schema file by name ("api.proto"), or nullptr.
const google::protobuf::FileDescriptor* FindSchemaFile(std::string_view name);

// A declaration's schema file, gzip-compressed serialized descriptor, with
// the declaration's index path in it ([31, 0]: nested declaration 0 of
// file-level message 31). The bytes are made once per file and shared.
struct LegacyDescriptor {
  const std::string* gzipped_file;
  std::vector<int> path;
};
LegacyDescriptor Legacy(const google::protobuf::Descriptor* message);
LegacyDescriptor Legacy(const google::protobuf::EnumDescriptor* enumeration);

// The declared name of an enumeration number, or the number in decimal.
std::string EnumName(const google::protobuf::EnumDescriptor* enumeration, int number);

}  // namespace rv::formats
