// SPDX-License-Identifier: BSD-2-Clause
// The table of exporters, by the NetFlow version -v names (src/exporters.cpp).
#pragma once

#include <string>

#include "exporter.h"

// The exporter of NetFlow version v (1, 5, 9, 10), nullptr for any other.
ExporterFactory find_exporter(int version);
// The name of version v, "NetFlow v5" or "IPFIX" ("?" for a version find_exporter refuses).
const char *exporter_name(int version);
// The versions -v takes, for -V: "1, 5, 9, 10 (IPFIX)".
std::string exporter_versions();
