#pragma once

// The GraphQL operations of the device sync, sent exactly as written here (blanks included): the
// cloud compares them as they stand. Outside data never goes into these texts, only into the
// operations' variables.
namespace SyncOperationText {

inline constexpr char Register[] =
    "mutation register($serialnum: String! $ref : String! $ref_name: String!) { registerThing(input: {model: "
    "$ref, sn : $serialnum, name: $ref_name}) { id rorg org model sn name state image ts_last_seen "
    "ts_settings_mod ts_messages_mod ts_info_mod ts_properties_mod ts_maintenance_mod ts_dashboard_mod } }";

inline constexpr char DeleteThing[] =
    "subscription deleteThing($xlcorg: ID!) {  onDeleteThing(rorg: $xlcorg) { id } }";

// %1 mutation name, %2 input type name, %3 variable name.
inline constexpr char Segment[] =
    "mutation %1($thingid : ID! , $%3: [%2] , $ts_mod_latest: String!) { %1(input: { thingId: $thingid , %3: "
    "$%3, ts_mod_latest: $ts_mod_latest  } ) { ts_mod_latest } } ";

inline constexpr char Meta[] =
    "mutation meta($cloudid : ID! $meta : AWSJSON!) { meta(input: {id: $cloudid, params : $meta }) }";

inline constexpr char GetConfig[] = "query getConfig($cloudid : ID!) { getConfig(id: $cloudid) }";

inline constexpr char ConfigurationChange[] =
    "subscription configurationChange($cloudid : ID!) { onConfigurationChange(thingId: $cloudid) { "
    "request_status transaction_id  request_values { name , value } } }";

inline constexpr char TransactionUpdate[] =
    "mutation transactionUpdate($tsmod: String! $transactionid : ID $cloudid : ID! $state : "
    "ConfigurationChangeStatus $request_values : [ValueInput!]!) { configurationChange(input: { "
    "ts_mod: $tsmod, transaction_id: $transactionid, thingId : $cloudid,  request_status: $state, "
    "request_values: $request_values } ) { ts_mod thingId transaction_id request_status request_values { "
    "name value } } } ";

} // namespace SyncOperationText
