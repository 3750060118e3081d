// SPDX-License-Identifier: BSD-2-Clause
// What the exporters' tests and the fuzz targets set up by hand, where the daemon reads its
// command line (src/instance.cpp); nothing in the daemon includes it.
#pragma once

#include <cstdio>

#include "exporter.h"

// The one collector sock of env (none for -1), named name in messages.
inline void use_collector(ExportEnv &env, int sock, const char *name) {
    env.collectors.clear();
    if (sock == -1) return;
    CollectorOut &c = env.collectors.emplace_back();
    c.sock = sock;
    c.name = name;
    std::snprintf(c.label, sizeof c.label, "%s", name);
}
