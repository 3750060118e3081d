// SPDX-License-Identifier: BSD-2-Clause
// A test that cannot run here (not root, no veth...) is skipped on a developer's machine and
// fails in CI (CI=true), where everything it needs must be present.
#pragma once

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define NEED_OR_SKIP(cond, why)                                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            if (in_ci()) FAIL() << "cannot run in CI: " << why;                                    \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)
