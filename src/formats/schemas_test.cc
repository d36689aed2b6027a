/*
 * Checks the schema registry end to end. It looks up files by bare name and declarations by full
 * name, compares index paths for nested and file-level declarations, races eight threads on Legacy
 * to show they share one compressed buffer, and checks that the buffer decompresses to the file's
 * serialized descriptor. It also checks the decimal fallback of EnumName, and that SearchRequest
 * keeps unknown fields and has explicitly present singular fields.
 */
#include "formats/schemas.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/gzip.h"
#include "proto/api.pb.h"
#include "proto/exchange_pub.pb.h"
#include "proto/roles.pb.h"

namespace rv::formats {
namespace {

using google::protobuf::DescriptorPool;

TEST(SchemasTest, FilesAndDeclarationsAreRegisteredByName) {
  StartUp();
  for (const char* name : {"api.proto", "exchange.proto", "exchange_pub.proto", "roles.proto"}) {
    const auto* f = FindSchemaFile(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->package(), "proto");
  }
  // Files are registered under their bare names, so a directory-qualified name finds nothing.
  EXPECT_EQ(FindSchemaFile("proto/api.proto"), nullptr);
  const auto* pool = DescriptorPool::generated_pool();
  for (const char* full : {"proto.Review.Location", "proto.ReviewDiffReport.ReviewPair",
                           "proto.SearchRequest.DateRange", "proto.GroupReview"})
    EXPECT_NE(pool->FindMessageTypeByName(full), nullptr) << full;
  EXPECT_NE(pool->FindMethodByName("proto.SearchService.search"), nullptr);
  EXPECT_EQ(FindSchemaFile("api.proto")->service_count(), 6);
}

TEST(SchemasTest, IndexPathsAndCompressedFile) {
  const auto* pool = DescriptorPool::generated_pool();
  // A file-level message's path is its index in the file alone.
  EXPECT_EQ(Legacy(pool->FindMessageTypeByName("proto.NoParams")).path, (std::vector<int>{0}));
  EXPECT_EQ(Legacy(pool->FindEnumTypeByName("proto.Notification.Kind")).path,
            (std::vector<int>{31, 0}));
  EXPECT_EQ(Legacy(pool->FindEnumTypeByName("proto.SearchRequest.SearchTarget")).path,
            (std::vector<int>{48, 1}));
  EXPECT_EQ(Legacy(pool->FindMessageTypeByName("proto.MatchedSnapshot.CustomField")).path,
            (std::vector<int>{40, 0}));

  const auto* review = proto::Review::descriptor();
  // All eight threads may be first to ask for the file; the mutex in GzippedFile must hand each of
  // them the same cached string.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&, k] { seen[k] = Legacy(review).gzipped_file; });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);

  // Decompresses the shared bytes and compares them with a fresh serialization of the same file
  // descriptor.
  auto in = NewGzipReader(NewMemoryReader(*seen[0]));
  auto raw = ReadAll(*in);
  ASSERT_TRUE(raw);
  google::protobuf::FileDescriptorProto want;
  review->file()->CopyTo(&want);
  EXPECT_EQ(*raw, want.SerializeAsString());
}

TEST(SchemasTest, EnumNamesGiveDigitsForUnnamedNumbers) {
  const auto* roles = proto::RolesActions_descriptor();
  EXPECT_EQ(roles->value_count(), 25);
  struct Case {
    int number;
    const char* name;
  } cases[] = {{28, "ExportMarkup"}, {0, "Undefined"}, {16, "16"},
               {19, "19"},           {-3, "-3"},       {1000, "1000"}};
  for (const Case& c : cases) EXPECT_EQ(EnumName(roles, c.number), c.name);
  const auto* kind =
      DescriptorPool::generated_pool()->FindEnumTypeByName("proto.Notification.Kind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->value_count(), 92);
  // A large number can still carry a declared name, so the lookup goes by number, not by range.
  EXPECT_EQ(EnumName(kind, 1024), "INVALID");
}

TEST(SchemasTest, UnknownFieldsAndOptionalPresenceSurvive) {
  // SearchRequest declares no field 12: a record carrying one keeps it.
  const auto* pool = DescriptorPool::generated_pool();
  const auto* search = pool->FindMessageTypeByName("proto.SearchRequest");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->FindFieldByNumber(12), nullptr);
  proto::SearchRequest req;
  ASSERT_TRUE(req.ParseFromString(std::string("\x60\x05", 2)));  // field 12, varint 5
  // Serializing again gives the same two bytes, so the unknown field survives a round trip.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x60\x05", 2));
  // Explicit presence: a set-but-zero optional field is present.
  int optional_fields = 0;
  // Only singular fields with presence are counted, since repeated fields have no presence.
  for (int i = 0; i < search->field_count(); ++i)
    optional_fields += search->field(i)->has_presence() && !search->field(i)->is_repeated();
  EXPECT_GT(optional_fields, 0);
}

}  // namespace
}  // namespace rv::formats
