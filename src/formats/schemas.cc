/*
 * Makes the four generated schema files findable by name in protobuf's generated pool and turns
 * their declarations into gzip-compressed serialized file descriptors plus index paths. StartUp
 * runs once: it installs a handler that drops protobuf's non-fatal log messages and touches Files,
 * which references the four files. FindSchemaFile also touches Files, so name lookups work even
 * when StartUp was not called. The compressed bytes are built on the first request for each file,
 * under one mutex, and kept for the life of the process.
 */
#include "formats/schemas.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/gzip.h"
#include "proto/api.pb.h"
#include "proto/exchange.pb.h"
#include "proto/exchange_pub.pb.h"
#include "proto/roles.pb.h"

namespace rv::formats {
namespace {

void DropLog(google::protobuf::LogLevel level, const char* file, int line,
             const std::string& message) {
  // Fatal messages still abort inside protobuf; the rest are failures that
  // reach the caller as results.
  (void)level, (void)file, (void)line, (void)message;
}

const google::protobuf::FileDescriptor* const* Files() {
  // Referencing one declaration of each file keeps its generated code (and
  // so its registration) in the program.
  static const google::protobuf::FileDescriptor* const files[] = {
      proto::NoParams::descriptor()->file(),
      proto::Snapshot::descriptor()->file(),
      proto::Review::descriptor()->file(),
      proto::RolesActions_descriptor()->file(),
  };
  return files;
}

// Walks outward through containing types, collecting each index, then reverses so the outermost
// comes first; nested message 0 of file-level message 40 gives [40, 0]. A null descriptor gives an
// empty path.
std::vector<int> PathOf(const google::protobuf::Descriptor* d) {
  std::vector<int> path;
  for (; d; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

// The mutex makes concurrent first requests for one file build it once. std::map nodes never move
// when other entries are added, so the returned pointer stays valid for the process.
const std::string* GzippedFile(const google::protobuf::FileDescriptor* file) {
  static std::mutex mu;
  static std::map<const google::protobuf::FileDescriptor*, std::string> cache;
  std::lock_guard lock(mu);
  auto [it, inserted] = cache.try_emplace(file);
  if (inserted) {
    google::protobuf::FileDescriptorProto fdp;
    file->CopyTo(&fdp);
    // The descriptor proto is serialized once here, and the gzip writer streams it into the cached
    // string.
    const std::string raw = fdp.SerializeAsString();
    auto w = NewGzipWriter(NewStringWriter(&it->second));
    // Writing into memory cannot fail.
    (void)w->Write(raw);
    (void)w->Close();
  }
  return &it->second;
}

}  // namespace

void StartUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&DropLog);
    (void)Files();
  });
}

const google::protobuf::FileDescriptor* FindSchemaFile(std::string_view name) {
  (void)Files();
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
}

LegacyDescriptor Legacy(const google::protobuf::Descriptor* message) {
  return {GzippedFile(message->file()), PathOf(message)};
}

// A file-level enum has no containing type, so its path is only its own index. A nested one
// appends its index to its message's path, as in [31, 0].
LegacyDescriptor Legacy(const google::protobuf::EnumDescriptor* enumeration) {
  std::vector<int> path = PathOf(enumeration->containing_type());
  path.push_back(enumeration->index());
  return {GzippedFile(enumeration->file()), std::move(path)};
}

std::string EnumName(const google::protobuf::EnumDescriptor* enumeration, int number) {
  // A number with no declared value falls back to decimal, negatives included: -3 gives "-3".
  if (const auto* v = enumeration->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

}  // namespace rv::formats
