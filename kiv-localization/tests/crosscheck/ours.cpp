// Formats the cross-check cases with our Fluent resolver, set up as the catalogs set
// up their bundles, and prints {"parse_errors": N, "results": [text, ...]}.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/l10n/catalogs.hpp"
#include "kiv/l10n/fluent.hpp"

using namespace kiv::l10n;

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, apart from 0 for a finished run.
    if (argc != 3) {
        std::cerr << "usage: fluent-crosscheck CASES.ftl CASES.json\n";
        return 2;
    }
    std::ifstream ftl_in(argv[1]);
    std::stringstream ftl;
    ftl << ftl_in.rdbuf();
    const std::string source = ftl.str();
    // Each case names a locale and a message id, and may add "attr" and "args".
    const auto cases = nlohmann::json::parse(std::ifstream(argv[2]))["cases"];

    // Parse errors come from a separate parse of the same source, since the bundles below take the
    // text rather than a parse result.
    const std::size_t errors = fluent::parse(source).errors.size();
    std::vector<CatalogEntry> table;
    // The one source is registered under four tags, so any difference between locales comes from
    // each bundle's locale and not from the text.
    for (const char* tag : {"en", "fr", "de", "ar"}) table.push_back({tag, source});
    BundleMap bundles = Catalogs::build_bundles(table);

    nlohmann::json results = nlohmann::json::array();
    for (const auto& c : cases) {
        // at() throws if a case names a locale other than these four tags.
        const auto& bundle = bundles.at(c["locale"].get<std::string>());
        const fluent::Message* msg = bundle->message(c["id"].get<std::string>());
        const fluent::Pattern* pattern = nullptr;
        if (msg) pattern = c.contains("attr") ? msg->attribute(c["attr"].get<std::string>())
                                              : (msg->value ? &*msg->value : nullptr);
        if (!pattern) {
            // A missing message or pattern becomes JSON null, which keeps results aligned with
            // cases by index.
            results.push_back(nullptr);
            continue;
        }
        fluent::Args args;
        if (c.contains("args"))
            for (const auto& [name, v] : c["args"].items())
                args.set(name, v.is_number() ? fluent::number(v.get<double>()) : fluent::text(v.get<std::string>()));
        // No error vector is passed, so only the formatted text is reported.
        results.push_back(bundle->format_pattern(*pattern, &args));
    }
    std::cout << nlohmann::json{{"parse_errors", errors}, {"results", results}}.dump() << "\n";
    return 0;
}
