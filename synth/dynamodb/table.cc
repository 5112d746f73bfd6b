/*
 * Renders a DynamoDB global table as one CloudFormation resource below the construct. The
 * constructor keeps the props in the object and registers a callback that builds the body from
 * them, so the construct has to outlive every rendering.
 */
#include "synth/dynamodb/table.h"

#include "synth/stack.h"

namespace synth::dynamodb {
namespace {

const char* TypeCode(AttributeType type) {
  switch (type) {
    case AttributeType::kString: return "S";
    case AttributeType::kNumber: return "N";
    case AttributeType::kBinary: return "B";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "S";
}

}  // namespace

TableV2::TableV2(Construct& scope, std::string_view id, TableProps props) : Construct(scope, id), props_(std::move(props)) {
  auto* resource = new CfnResource(*this, "Resource", "AWS::DynamoDB::GlobalTable");
  resource->SetRemovalPolicy("Retain", "Retain");
  const std::string region = Stack::Of(*this).Region();
  resource->SetProperties([this, region] {
    Json replica = Json::object();
    // With recovery off the key is left out altogether, not written as false.
    if (props_.point_in_time_recovery) replica["PointInTimeRecoverySpecification"] = Json{{"PointInTimeRecoveryEnabled", true}};
    replica["Region"] = region;
    replica["TableClass"] = props_.table_class == TableClass::kStandard ? "STANDARD" : "STANDARD_INFREQUENT_ACCESS";

    Json p = Json::object();
    p["AttributeDefinitions"] = Json::array(
        {Json{{"AttributeName", props_.partition_key.name}, {"AttributeType", TypeCode(props_.partition_key.type)}}});
    p["BillingMode"] = "PAY_PER_REQUEST";
    p["KeySchema"] = Json::array({Json{{"AttributeName", props_.partition_key.name}, {"KeyType", "HASH"}}});
    p["Replicas"] = Json::array({replica});
    if (!props_.table_name.empty()) p["TableName"] = props_.table_name;
    return p;
  });
  // Set only for a caller's own name, the same condition that puts TableName in the body.
  if (!props_.table_name.empty()) AddMetadata("aws:cdk:hasPhysicalName", Ref(*resource));
}

}  // namespace synth::dynamodb
