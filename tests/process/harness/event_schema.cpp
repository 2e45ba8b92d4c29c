// Checks status events against docs/status-events.schema.json (valijson).
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "tap_process.h"

namespace quenvar::test {

namespace {

// Built once, on the first call, and shared by every check after it: the schema file is read from
// the source tree and parsed as draft 7, and a file that is not JSON throws instead of giving a
// schema that accepts everything.
const valijson::Schema& statusSchema() {
    static const std::unique_ptr<valijson::Schema> schema = [] {
        std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/docs/status-events.schema.json");
        const json document = json::parse(file, nullptr, false);
        if (document.is_discarded()) throw std::runtime_error("docs/status-events.schema.json is not JSON");
        auto parsed = std::make_unique<valijson::Schema>();
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(document), *parsed);
        return parsed;
    }();
    return *schema;
}

}  // namespace

// Validates the event against the shared schema; each error becomes one line, its context parts
// joined into a path, then ": " and the description, and a failure that leaves no error text still
// returns "does not match", so the result is empty only on success.
std::string schemaErrors(const json& event) {
    valijson::Validator validator;
    valijson::ValidationResults results;
    if (validator.validate(statusSchema(), valijson::adapters::NlohmannJsonAdapter(event), &results)) return "";
    std::string text;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
        std::string where;
        for (const auto& part : error.context) where += part;
        text += where + ": " + error.description + "\n";
    }
    return text.empty() ? "does not match" : text;
}

}  // namespace quenvar::test
