// Tables in the global-table form: the body they render and their removal policy.
#include "synth/dynamodb/table.h"

#include <gtest/gtest.h>

#include "tests/stack_fixture.h"

namespace synth::dynamodb {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;

// Builds tables in a fixture stack and compares what they render with literal JSON. The first test
// pins the whole template entry of a table with every property given, the second runs over the
// other key types, the other table class and a table without a name. Both read the body through
// the fixture after the constructor has returned, which runs the callback the table registered.
TEST(TableV2, OneReplicaInTheStacksRegionBilledOnDemandAndRetained) {
  StackFixture f;
  auto* table = new TableV2(f.stack, "Rules",
                            {.table_name = "x-rules",
                             .partition_key = {"Id", AttributeType::kNumber},
                             .point_in_time_recovery = true,
                             .table_class = TableClass::kStandard});
  // The comparison is of text, so the order of the keys counts as well as their values. The region
  // comes from the fixture's stack, as the props have no field for it.
  EXPECT_EQ(StackFixture::Entry(*table),
            R"({"Type":"AWS::DynamoDB::GlobalTable","Properties":{"AttributeDefinitions":[{"AttributeName":"Id",)"
            R"("AttributeType":"N"}],"BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"Id","KeyType":"HASH"}],)"
            R"("Replicas":[{"PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":true},"Region":"eu-west-1",)"
            R"("TableClass":"STANDARD"}],"TableName":"x-rules"},"UpdateReplacePolicy":"Retain","DeletionPolicy":"Retain"})");
  // A named table tells the tree that its name is fixed.
  ASSERT_EQ(table->Metadata().size(), 1u);
  EXPECT_EQ(table->Metadata()[0].type, "aws:cdk:hasPhysicalName");
}

// Each case leaves recovery off, so the expected replica holds just the region and the class.
TEST(TableV2, KeyTypesClassesAndAnUnnamedTable) {
  const struct {
    AttributeType type;
    TableClass table_class;
    bool recovery;
    std::string replica;
    std::string key_type;
  } cases[] = {
      {AttributeType::kString, TableClass::kStandardInfrequentAccess, false,
       R"({"Region":"eu-west-1","TableClass":"STANDARD_INFREQUENT_ACCESS"})", "S"},
      {AttributeType::kBinary, TableClass::kStandard, false, R"({"Region":"eu-west-1","TableClass":"STANDARD"})", "B"},
  };
  StackFixture f;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_type);
    // The counter gives the tables the ids T0 and T1, since both are children of the same stack.
    auto* table = new TableV2(f.stack, "T" + std::to_string(n++),
                              {.partition_key = {"Key", c.type}, .point_in_time_recovery = c.recovery, .table_class = c.table_class});
    const Json body = StackFixture::ResourceOf(*table).Properties();
    EXPECT_EQ(WriteJson(body["Replicas"][0], 0), c.replica);
    EXPECT_EQ(body["AttributeDefinitions"][0]["AttributeType"], c.key_type);
    // Without a name CloudFormation names the table itself, and the name is not fixed.
    EXPECT_FALSE(body.contains("TableName"));
    // The metadata entry hangs on the given name, so an unnamed table has none.
    EXPECT_TRUE(table->Metadata().empty());
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::dynamodb
