// SPDX-License-Identifier: BSD-2-Clause
// Where the exporters are chosen: one line each.
#include <string>

#include "exporters.h"
#include "ipfix.h"
#include "netflow_v1v5.h"
#include "zeq.h"

namespace {

struct ExporterEntry {
    int version;
    ExporterFactory make;
    const char *name; // the start-up line's and the claims' name of the version
};

constexpr ExporterEntry EXPORTERS[] = {
    {1, make_netflow_v1, "NetFlow v1"},
    {5, make_netflow_v5, "NetFlow v5"},
    {9, make_netflow_v9, "NetFlow v9"},
    {10, make_ipfix, "IPFIX"},
};

const ExporterEntry *find_entry(int version) {
    for (const ExporterEntry &e : EXPORTERS)
        if (e.version == version) return &e;
    return nullptr;
}

} // namespace

ExporterFactory find_exporter(int version) {
    const ExporterEntry *e = find_entry(version);
    return e != nullptr ? e->make : nullptr;
}

const char *exporter_name(int version) {
    const ExporterEntry *e = find_entry(version);
    return e != nullptr ? e->name : "?";
}

std::string exporter_versions() {
    std::string out;
    for (const ExporterEntry &e : EXPORTERS) {
        if (!out.empty()) out += ", ";
        const std::string number = std::to_string(e.version);
        out += number;
        // The name where the number alone does not say it.
        if (e.name != "NetFlow v" + number) out += std::string(" (") + e.name + ")";
    }
    return out;
}
