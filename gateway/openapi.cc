// The OpenAPI description of okta-gateway's endpoints, served as GET
// /openapi.json and committed as docs/okta-gateway.openapi.json (a test
// keeps the two the same: regenerate the file with
// `curl -s http://127.0.0.1:8080/openapi.json > docs/okta-gateway.openapi.json`).
#include <nlohmann/json.hpp>

#include "gateway/http_api.h"

namespace gateway {
namespace {

using nlohmann::json;

// The name must match a key that schemas() returns. For example, ref("Item") gives {"$ref":
// "#/components/schemas/Item"}.
json ref(const std::string& name) {
  return {{"$ref", "#/components/schemas/" + name}};
}

// minimum and maximum are inclusive in OpenAPI. The uint64_t bounds let 4294967295, the upper
// limit of passwords and document numbers, pass without narrowing.
json integer(uint64_t min, uint64_t max, const std::string& description) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", description}};
}

json text(const std::string& description) {
  return {{"type", "string"}, {"description", description}};
}

// A body: the cashier's number and password, then the endpoint's own fields.
json body(json properties, std::vector<std::string> required) {
  // Setting these two keys replaces any same-named property a caller passed, so every body
  // describes cashier and password the same way.
  properties["cashier"] = integer(0, 255, "the cashier's number");
  properties["password"] =
      integer(0, 4294967295, "the cashier's password (never logged, never stored)");
  // The two names go in front of the caller's list. For example, {"amount"} becomes ["cashier",
  // "password", "amount"], and an empty list becomes just the two.
  required.insert(required.begin(), {"cashier", "password"});
  // additionalProperties false makes any field not listed invalid under this schema.
  const json schema = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", properties},
                       {"required", required}};
  // required true applies to the body as a whole, so the description treats a POST with no body as
  // invalid.
  json out = {{"required", true}};
  out["content"]["application/json"]["schema"] = schema;
  return out;
}

json response(const std::string& description, const std::string& schema) {
  return {{"description", description},
          {"content", {{"application/json", {{"schema", ref(schema)}}}}}};
}

// The answers every device request may give besides its own 200.
json deviceResponses(const std::string& ok, const std::string& schema) {
  // OpenAPI response keys are strings, hence "200" and not 200. The status, document and printing
  // endpoints all share this set, and document() adds its own codes to it afterwards.
  return {{"200", response(ok, schema)},
          {"400", response("the body is wrong; field names the field", "Error")},
          {"401", response("the token is missing or wrong (--token-file)", "Error")},
          {"413", response("the body is too large", "Error")},
          {"415", response("the body is not JSON", "Error")},
          {"422", response("the device refused (code and meaning say why); nothing was stored",
                           "Refusal")},
          {"503", response("the device does not answer, or cannot tell what became of an "
                           "interrupted document (state says which)",
                           "Unanswered")}};
}

json document(const std::string& summary, json properties, std::vector<std::string> required) {
  // Fiscal documents add two answers to the shared set: 409, when a key comes back with another
  // body, and 500, when the state folder fails.
  json responses = deviceResponses("stored: its number, fiscal sign, date and totals", "Stored");
  responses["409"] = response("the Idempotency-Key was used with another body", "Error");
  responses["500"] =
      response("the gateway's state folder cannot be read or written: nothing was sent", "Error");
  // The triple braces make parameters an array holding one object. With one brace fewer, nlohmann
  // would read the pairs as an object. The key's pattern admits exactly the texts that validKey in
  // outcome_store.cc accepts: 1 to 64 characters from letters, digits and "-_.:".
  return {{"post",
           {{"summary", summary},
            {"parameters",
             {{{"name", "Idempotency-Key"},
               {"in", "header"},
               {"required", false},
               {"description",
                "1 to 64 letters, digits and -_.:. The same key with the same body gets the "
                "first outcome again and sends nothing; with another body, 409."},
               {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9._:-]{1,64}$"}}}}}},
            {"requestBody", body(std::move(properties), std::move(required))},
            {"responses", responses}}}};
}

// Unlike document(), this adds no Idempotency-Key header and no 409 or 500, only the shared device
// answers.
json printing(const std::string& summary, json properties, std::vector<std::string> required) {
  return {{"post",
           {{"summary", summary},
            {"requestBody", body(std::move(properties), std::move(required))},
            {"responses", deviceResponses("printed", "Printed")}}}};
}

json schemas() {
  // An amount may come as a JSON number of at least 0 or as a string. The schema does not limit
  // the string's form; the description carries the two-decimal rule.
  const json amount = {{"oneOf", {{{"type", "number"}, {"minimum", 0}}, {{"type", "string"}}}},
                       {"description", "roubles with at most two decimals: 123.45 or \"123.45\""}};
  // code and id allow null as well as an integer.
  const json answerHead = {{"code", {{"type", {"integer", "null"}}}},
                           {"meaning", {{"type", "string"}}},
                           {"id", {{"type", {"integer", "null"}}}}};
  // update() lets an endpoint's own field replace a head field of the same name. Every answer
  // built this way requires code, meaning and id. For example, Printed ends up with the properties
  // code, meaning, id and printed.
  auto withHead = [&](json properties) {
    json all = answerHead;
    all.update(properties);
    return json{{"type", "object"}, {"properties", all}, {"required", {"code", "meaning", "id"}}};
  };
  return {
      {"Amount", amount},
      {"Item",
       {{"type", "object"},
        {"description", "an item, as in okta-host's receipt file, or {\"text\": ...} for a line"},
        {"additionalProperties", false},
        {"properties",
         {{"name", text("as printed")},
          {"price", amount},
          {"quantity", {{"oneOf", {{{"type", "number"}}, {{"type", "string"}}}}}},
          {"section", integer(1, 20, "section number")},
          {"tax", integer(1, 5, "tax number (default 1)")},
          {"discount", integer(1, 20, "discount number")},
          {"discountSum", amount},
          {"code", text("product code")},
          {"unit", text("unit")},
          {"note", text("note")},
          {"text", text("a text line instead of an item")}}}}},
      {"Error",
       {{"type", "object"},
        {"properties", {{"error", {{"type", "string"}}}, {"field", {{"type", "string"}}}}},
        {"required", {"error"}}}},
      {"Stored",
       withHead({{"document", {{"type", "integer"}}},
                 {"fiscalSign", {{"type", {"string", "null"}}, {"description", "ten digits"}}},
                 {"dateTime", {{"type", "integer"}, {"description", "seconds since 1970"}}},
                 {"dateTimeLocal", {{"type", "string"}}},
                 {"cycle", {{"type", "integer"}}},
                 {"receipt", {{"type", "integer"}}},
                 {"total", {{"type", "string"}}},
                 {"totalKopecks", {{"type", "integer"}}},
                 {"change", {{"type", "string"}}},
                 {"changeKopecks", {{"type", "integer"}}},
                 {"cashInDrawer", {{"type", "string"}}},
                 {"cashInDrawerKopecks", {{"type", "integer"}}},
                 {"recovered",
                  {{"type", "boolean"},
                   {"description",
                    "the device stopped answering at its close and the gateway found it "
                    "stored (fiscalSign is null unless the gateway reads the archive)"}}}})},
      {"Refusal", withHead({{"step", {{"type", "string"}}},
                            {"missingTag", {{"type", "integer"}}},
                            {"data", {{"type", "string"}}},
                            {"cancelled", {{"type", "boolean"}}},
                            {"command", {{"type", "integer"}}},
                            {"reason", {{"type", "string"}}}})},
      {"Unanswered", withHead({{"state", {{"type", "string"}}},
                               {"lastDocument", {{"type", "integer"}}},
                               {"pending",
                                {{"type", "object"},
                                 {"description",
                                  "the interrupted document: its endpoint, the number it "
                                  "would have and the last number the gateway saw"}}}})},
      {"Printed", withHead({{"printed", {{"type", "string"}}}})},
      {"Status", withHead({{"serial", {{"type", "string"}}},
                           {"bits", {{"type", "integer"}}},
                           {"bitNames", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                           {"cycle", {{"type", "integer"}}},
                           {"lastDocument", {{"type", "integer"}}},
                           {"lastDocumentTime", {{"type", "integer"}}},
                           {"cycleReceipts", {{"type", "integer"}}},
                           {"openDocumentType", {{"type", "integer"}}},
                           {"pending",
                            {{"type", "object"},
                             {"description",
                              "only while a document left in the middle is unresolved: its "
                              "endpoint and the number it would have; no fiscal document is "
                              "sent until it is"}}}})},
      {"ArchiveDocument",
       {{"type", "object"},
        {"description", "the document as okta-archive show --json gives it"},
        {"properties",
         {{"number", {{"type", "integer"}}},
          {"descriptor", {{"type", "object"}}},
          {"record", {{"type", "object"}}}}}}}};
}

json paths() {
  // One schema, reused as the optional cashierName of every fiscal document endpoint.
  const json cashierName = text("the cashier's name as printed (optional)");
  json p;
  // /status is the only device endpoint here that is a GET, so it has no requestBody.
  p["/status"] = {{"get",
                   {{"summary", "the device's status (okta-host status)"},
                    {"responses", deviceResponses("the status", "Status")}}}};
  // Only items is required besides cashier and password. kind defaults to sale. card may also be
  // the string "total" in place of an amount.
  p["/receipt"] = document(
      "a receipt of any kind (okta-host receipt)",
      {{"cashierName", cashierName},
       {"kind",
        {{"type", "string"},
         {"enum", {"sale", "purchase", "sale-return", "purchase-return"}},
         {"default", "sale"}}},
       {"items", {{"type", "array"}, {"minItems", 1}, {"items", ref("Item")}}},
       {"cash", ref("Amount")},
       {"card",
        {{"description", "an amount, or \"total\": card pays what cash leaves of the total"},
         {"oneOf", {ref("Amount"), {{"type", "string"}, {"enum", {"total"}}}}}}}},
      {"items"});
  p["/cash-in"] = document("cash into the drawer (okta-host cash-in)",
                           {{"cashierName", cashierName}, {"amount", ref("Amount")}}, {"amount"});
  p["/cash-out"] = document("cash out of the drawer (okta-host cash-out)",
                            {{"cashierName", cashierName}, {"amount", ref("Amount")}}, {"amount"});
  p["/cycle-open"] =
      document("open the next cycle (okta-host cycle-open)", {{"cashierName", cashierName}}, {});
  p["/cycle-close"] = document("close the cycle and print the Z-report (okta-host cycle-close)",
                               {{"cashierName", cashierName}}, {});
  p["/reports/x"] = printing("print the X-report (okta-host x-report)",
                             {{"sections", {{"type", "boolean"}}}}, {});
  p["/reports/totals"] =
      printing("print the totals since registration (okta-host totals)", json::object(), {});
  p["/reports/period"] = printing(
      "print the totals of the cycles closed in a period (okta-host period)",
      {{"from", text("YYYY-MM-DD[ HH:MM[:SS]], local time")},
       {"to", text("YYYY-MM-DD[ HH:MM[:SS]], local time; a date alone takes in the whole day")}},
      {"from", "to"});
  p["/reports/cycles"] = printing(
      "print the totals of a range of closed cycles (okta-host cycles)",
      {{"first", integer(1, 65535, "first cycle")}, {"last", integer(1, 65535, "last cycle")}},
      {"first", "last"});
  p["/copy"] = printing("print a copy of a stored document (okta-host copy)",
                        {{"number", integer(1, 4294967295, "the document's number")}}, {"number"});
  // {number} is an OpenAPI path template; the parameter below with "in": "path" names it.
  p["/documents/{number}"] = {
      {"get",
       {{"summary", "a stored document as okta-archive shows it (needs --archive)"},
        {"parameters",
         {{{"name", "number"},
           {"in", "path"},
           {"required", true},
           {"schema", {{"type", "integer"}}}}}},
        {"responses",
         {{"200", response("the document", "ArchiveDocument")},
          {"404", response("no such document, or the gateway reads no archive", "Error")}}}}}};
  // The 200 here has no content schema, only a description.
  p["/openapi.json"] = {{"get",
                         {{"summary", "this description"},
                          {"responses", {{"200", {{"description", "OpenAPI 3.1"}}}}}}}};
  return p;
}

}  // namespace

std::string openApiDescription() {
  // security lists two alternatives: the bearer token, or an empty object, which OpenAPI reads as
  // no authentication. This covers running with --token-file and running without it.
  const json doc = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "okta-gateway"},
        {"version", "1"},
        {"description",
         "The ОКТА-80-Ф fiscal printer over HTTP and JSON. Answers carry the device's result "
         "code, its meaning and the transaction id, then okta-host's --json fields. A fiscal "
         "document sent with an Idempotency-Key is stored exactly once, whatever happens to "
         "the line, the device's power or the gateway."}}},
      {"components",
       {{"schemas", schemas()},
        {"securitySchemes", {{"token", {{"type", "http"}, {"scheme", "bearer"}}}}}}},
      {"security", {{{"token", json::array()}}, json::object()}},
      {"paths", paths()}};
  // nlohmann::json keeps object keys sorted, so the output's key order does not depend on the
  // order they were inserted above. Two-space indent and a final newline make the text the same on
  // every call.
  return doc.dump(2) + "\n";
}

}  // namespace gateway
