// SPDX-License-Identifier: BSD-2-Clause
// What the exporter fuzz targets share: an ExportEnv kept for the whole process, whose interface
// lookups the map below answers with no system call, renewed for every input to what a fresh
// one holds.
//
// A fresh ExportEnv for every input would cost more than the input itself under the sanitizers:
// the interface lookup's tables are megabytes, mapped, poisoned and unmapped each time, and a
// state asks twice per chunk of its records, thousands of times an input, of the kernel unless
// a map is given. The map's lines give the seeds' addresses (10.0.0.x, 127.0.0.1, 2001:db8::1,
// ::1) and a few networks around them indexes of their own, up to the largest 16-bit one, over
// a default for each family, so that the index fields still vary with the addresses.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "exporter.h"
#include "ifmap.h"

namespace export_env {

inline constexpr const char *MAP_LINES = "0.0.0.0/0 1\n"
                                         "10.0.0.0/8 2\n"
                                         "10.0.0.0/24 3\n"
                                         "10.0.0.1 4\n"
                                         "127.0.0.0/8 5\n"
                                         "192.0.2.0/24 65535\n"
                                         "::/0 6\n"
                                         "::1 7\n"
                                         "2001:db8::/32 8\n"
                                         "2001:db8::1 9\n";

inline std::unique_ptr<const InterfaceMap> map() {
    auto m = std::make_unique<InterfaceMap>();
    std::string error;
    if (!m->parse(MAP_LINES, "fuzz", error)) std::abort();
    return m;
}

// Sets everything of env but its interface lookup to what a fresh ExportEnv holds; the lookup,
// answered by a map, keeps nothing between inputs but its counts. A member added to ExportEnv
// is renewed here too.
inline void renew(ExportEnv &env) {
    static const ExportEnv fresh;
    env.settings = fresh.settings;
    env.collectors = fresh.collectors;
    env.clock = fresh.clock;
    env.now = fresh.now;
    env.counters = fresh.counters;
    env.v1v5 = fresh.v1v5;
    env.send_log = fresh.send_log;
    env.stop = fresh.stop;
    env.queue.clear(); // each flush empties it; whether it is enabled stays the caller's
}

// The process's ExportEnv with the map in place, renewed.
inline ExportEnv &mapped() {
    static ExportEnv *env = [] {
        auto *e = new ExportEnv;
        e->route.use_map(map());
        return e;
    }();
    renew(*env);
    return *env;
}

} // namespace export_env
