/*
 * Holds the GraphQL operation texts as literal strings keyed by short name, with their blanks kept
 * as written, so a comparison with what a client sends can be exact. text() looks one text up, and
 * segment() fills in the single template.
 */
#include "cloudoperations.h"

QMap<QString, QString> CloudOperations::texts()
{
    // A new map is built on every call; the doubled and stray blanks inside the texts are part of
    // what must match.
    return {
        {"register",
         "mutation register($serialnum: String! $ref : String! $ref_name: String!) { registerThing(input: "
         "{model: "
         "$ref, sn : $serialnum, name: $ref_name}) { id rorg org model sn name state image ts_last_seen "
         "ts_settings_mod ts_messages_mod ts_info_mod ts_properties_mod ts_maintenance_mod ts_dashboard_mod "
         "} }"},
        {"deleteThing", "subscription deleteThing($xlcorg: ID!) {  onDeleteThing(rorg: $xlcorg) { id } }"},
        {"segment",
         "mutation %1($thingid : ID! , $%3: [%2] , $ts_mod_latest: String!) { %1(input: { thingId: "
         "$thingid , %3: $%3, ts_mod_latest: $ts_mod_latest  } ) { ts_mod_latest } } "},
        {"meta",
         "mutation meta($cloudid : ID! $meta : AWSJSON!) { meta(input: {id: $cloudid, params : $meta }) }"},
        {"getConfig", "query getConfig($cloudid : ID!) { getConfig(id: $cloudid) }"},
        {"configurationChange",
         "subscription configurationChange($cloudid : ID!) { onConfigurationChange(thingId: $cloudid) { "
         "request_status transaction_id  request_values { name , value } } }"},
        {"transactionUpdate",
         "mutation transactionUpdate($tsmod: String! $transactionid : ID $cloudid : ID! $state : "
         "ConfigurationChangeStatus $request_values : [ValueInput!]!) { configurationChange(input: { ts_mod: "
         "$tsmod, transaction_id: $transactionid, thingId : $cloudid,  request_status: $state, "
         "request_values: "
         "$request_values } ) { ts_mod thingId transaction_id request_status request_values { name value } } "
         "} "},
        {"OrgThingsQuery", "query OrgThingsQuery { getRootOrg { things { id state } } }"},
        {"updateThing",
         "subscription updateThing($xlcorg: ID!) {  onUpdateThing(rorg: $xlcorg) { id , state } }"},
    };
}

QString CloudOperations::text(const QString& name)
{
    // An unknown name gives a default-constructed QString.
    return texts().value(name);
}

// Fills the template by plain text replacement. For example, ("addInfo", "ValueInput",
// "parameters") gives "mutation addInfo($thingid : ID! , $parameters: [ValueInput] , ..." and "{
// addInfo(input: ...". The "$%3" in the template becomes "$parameters" and the bare "%3" becomes
// "parameters".
QString CloudOperations::segment(const QString& mutation, const QString& type, const QString& variable)
{
    QString text = CloudOperations::text(QStringLiteral("segment"));
    return text.replace(QLatin1String("%1"), mutation)
        .replace(QLatin1String("%2"), type)
        .replace(QLatin1String("%3"), variable);
}
