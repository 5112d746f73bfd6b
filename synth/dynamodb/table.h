// DynamoDB tables, in the global-table form: one replica in the stack's own region.
//
//   new synth::dynamodb::TableV2(stack, "Rules", {
//       .table_name = "rules",
//       .partition_key = {"Id", synth::dynamodb::AttributeType::kNumber},
//       .point_in_time_recovery = true,
//       .table_class = synth::dynamodb::TableClass::kStandard});
#pragma once

#include <string>

#include "synth/cfn.h"

namespace synth::dynamodb {

enum class AttributeType { kString, kNumber, kBinary };
enum class TableClass { kStandard, kStandardInfrequentAccess };

struct Attribute {
  std::string name;
  AttributeType type;
};

struct TableProps {
  std::string table_name;
  Attribute partition_key;
  bool point_in_time_recovery = false;
  TableClass table_class = TableClass::kStandard;
};

/// A table billed on demand and retained when it leaves the stack.
class TableV2 : public Construct {
 public:
  TableV2(Construct& scope, std::string_view id, TableProps props);
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.dynamodb.TableV2"; }

 private:
  TableProps props_;
};

}  // namespace synth::dynamodb
